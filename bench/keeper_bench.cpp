// The keeper's request handler as the keeper's loop drives it: Push
// requests of five 300-byte events, then Pull pages over the 10,000 events
// they stored, each through new_request with a real credential check.
// Prints requests per second of each kind, and apart from that the two
// costs a request is made of: the credential check and the SQLite store
// call (a Push's transaction, a Pull page at offset 0 and at offset 9,995).
// Goal, with "data" on tmpfs: a page at offset 9,995 under 5 ms of store
// time (pages walk the (sid, action, timestamp, sender) index).
//
// Usage: keeper_bench [folder for "data", default /dev/shm or the temp folder]
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/src/block_on.h"
#include "ipfs/src/ipfs.h"
#include "protocol/src/keeper/data/data.h"
#include "protocol/src/keeper/data/event.h"
#include "protocol/src/keeper/data/member.h"
#include "protocol/src/keeper/handler/handler.h"

namespace {

namespace keeper = zarnu_protocol::keeper;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using keeper::handler::Handler;
using Request = zarnu_protocol::p2p::Request;
using Response = zarnu_protocol::p2p::Response;

constexpr int kPushes = 2000;  // five events each: 10,000 events
constexpr std::size_t kEventBytes = 300;
constexpr std::uint64_t kPushSecond = 19723ull * 86400 + 3600;
constexpr int kStoreSamples = 200;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "keeper_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string random_text(std::size_t size) {
  std::string out(size, '\0');
  randombytes_buf(out.data(), out.size());
  return out;
}

groupcred::Randomness random32() {
  groupcred::Randomness r;
  randombytes_buf(r.data(), r.size());
  return r;
}

std::string text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Every request writes a console line: they go to /dev/null while the
// measurements run.
class Quiet {
 public:
  Quiet() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~Quiet() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

template <typename F>
double seconds(F&& op) {
  const auto start = SteadyClock::now();
  op();
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Milliseconds of `op` over `n` runs: the median, and the best run (what
// the operation costs when nothing else on the machine gets in its way).
struct Timing {
  double median = 0, best = 0;
};
Timing time_ms(int n, const std::function<void()>& op) {
  std::vector<double> samples;
  for (int i = 0; i < n; ++i) samples.push_back(seconds(op) * 1000);
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples.front()};
}

Response handle(const Handler& h, Request request) {
  static const auto peer = libp2p::PeerId::from_public_key(libp2p::Ed25519PrivateKey::generate().public_key());
  auto reply = zarnu_common::block_on([&] { return h.new_request(peer, std::move(request)); });
  if (!reply.ok()) fail(reply.error().text());
  return std::move(*reply);
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) fail("libsodium");
  const fs::path base = argc > 1                       ? fs::path(argv[1])
                        : fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                       : fs::temp_directory_path();
  const fs::path dir = base / ("zarnu-keeper-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::current_path(dir);
  if (auto made = keeper::data::init(); !made) fail(made.error().text());

  auto now = std::make_shared<std::atomic<std::uint64_t>>(kPushSecond);
  const auto seed = random32();
  const Handler handler(zarnu_ipfs::IpfsBuilder().build(), keeper::handler::Clock([now] { return now->load(); }), seed);

  // One member of one kept share, with a credential of this keeper.
  const auto group = groupcred::GroupSecretParams::derive(groupcred::GroupMasterKey(random32()));
  const auto member = libp2p::Ed25519PrivateKey::generate();
  groupcred::Aci aci;
  std::copy_n(member.public_bytes().begin(), aci.size(), aci.begin());
  const keeper::data::member::Member creator{group.group_id(),
                                             zarnu_protocol::types::UidCiphertext(group.encrypt_aci(aci)), 254};
  if (auto kept = keeper::data::member::insert(creator); !kept) fail(kept.error().text());
  Request::Permissions permissions;
  {
    Quiet quiet;
    Request ask;
    ask.mutable_credential();
    auto reply = zarnu_common::block_on(
        [&] { return handler.new_request(libp2p::PeerId::from_public_key(member.public_key()), std::move(ask)); });
    if (!reply.ok()) fail(reply.error().text());
    const auto keeper_public = groupcred::ServerSecretParams::generate(seed).public_params();
    auto response = groupcred::AuthCredentialResponse::deserialize(libp2p::as_bytes(reply->credential().content()));
    if (!response.ok()) fail("credential response");
    const auto credential = keeper_public.receive(aci, handler.clock().redemption_day(), *response);
    if (!credential) fail("credential");
    permissions.set_share(text(group.public_params().serialize()));
    permissions.set_presentation(text(keeper_public.present(random32(), group, *credential).serialize()));
  }

  double push_seconds = 0, pull_seconds = 0;
  Timing check_ms, insert_ms, first_page_ms, last_page_ms;
  {
    Quiet quiet;
    push_seconds = seconds([&] {
      for (int i = 0; i < kPushes; ++i) {
        Request push;
        *push.mutable_push()->mutable_permissions() = permissions;
        for (int e = 0; e < 5; ++e) {
          auto* event = push.mutable_push()->add_events();
          event->set_sender("0b6c1e2a-8f43-4d8e-9a51-3c2d7e9f1a40");
          event->set_content(random_text(kEventBytes));
          event->set_action(2);
        }
        handle(handler, std::move(push));
      }
    });
    now->store(kPushSecond + 1);
    std::size_t pulled = 0;
    pull_seconds = seconds([&] {
      for (std::uint32_t batch = 0; batch < kPushes; ++batch) {
        Request pull;
        *pull.mutable_pull()->mutable_permissions() = permissions;
        pull.mutable_pull()->set_action(2);
        pull.mutable_pull()->set_batch(batch);
        pulled += static_cast<std::size_t>(handle(handler, std::move(pull)).pull().events_size());
      }
    });
    if (pulled != 5u * kPushes) fail("pulled " + std::to_string(pulled) + " events");

    // The parts apart.
    check_ms = time_ms(kStoreSamples, [&] {
      auto sid = zarnu_common::block_on([&] { return handler.check_permissions(permissions); });
      if (!sid.ok()) fail(sid.error().text());
    });
    const auto sid = group.group_id();
    std::vector<keeper::data::event::Event> five(5);
    insert_ms = time_ms(kStoreSamples, [&] {
      for (auto& e : five) e = {sid, "0b6c1e2a-8f43-4d8e-9a51-3c2d7e9f1a40", {}, 3, kPushSecond};
      for (auto& e : five) {
        const auto bytes = random_text(kEventBytes);
        e.content.assign(bytes.begin(), bytes.end());
      }
      if (auto stored = keeper::data::event::insert(five); !stored) fail(stored.error().text());
    });
    auto page_ms = [&](std::uint64_t offset) {
      return time_ms(kStoreSamples, [&] {
        auto page = keeper::data::event::select(sid, 2, 0, kPushSecond + 1, offset, 5);
        if (!page.ok() || page->size() != 5) fail("page at offset " + std::to_string(offset));
      });
    };
    first_page_ms = page_ms(0);
    last_page_ms = page_ms(9995);
  }

  std::printf("keeper_bench: \"data\" in %s\n", base.c_str());
  std::printf("  Push (5 x %zu-byte events): %6.0f requests/s  (%d requests)\n", kEventBytes, kPushes / push_seconds,
              kPushes);
  std::printf("  Pull (pages over %d events): %6.0f requests/s  (%d pages)\n", 5 * kPushes, kPushes / pull_seconds,
              kPushes);
  std::printf("  per call (median / best of %d):\n", kStoreSamples);
  const std::pair<const char*, Timing> parts[] = {
      {"credential check", check_ms},
      {"SQLite, Push of 5 events", insert_ms},
      {"SQLite, page at offset 0", first_page_ms},
      {"SQLite, page at offset 9,995", last_page_ms},
  };
  for (const auto& [what, t] : parts) std::printf("  %-30s %7.3f / %7.3f ms\n", what, t.median, t.best);
  std::printf("  goal: a page at offset 9,995 under 5 ms of store time: %s\n",
              last_page_ms.median < 5 ? "met" : "missed");
  fs::current_path(base);
  fs::remove_all(dir);
  return 0;
}
