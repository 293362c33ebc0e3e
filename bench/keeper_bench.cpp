// The keeper's request handler as the keeper's loop drives it: Push
// requests of five 300-byte events, then Pull pages over the 10,000 events
// they stored, each through new_request with a real credential check.
// Prints requests per second of each kind, and apart from that the two
// costs a request is made of: the credential check and the SQLite store
// call (a Push's transaction, a Pull page at offset 0 and at offset 9,995).
// Goal, with "data" on tmpfs: a page at offset 9,995 under 5 ms of store
// time (pages walk the (sid, action, timestamp, sender) index).
//
// Network mode: the keeper's node and event loop on loopback, inside a
// network namespace of the benchmark's own (the node sends mDNS), and 8
// client connections with 4 requests in flight each: 10,000 Pushes (5 x
// 300-byte events), then 10,000 Pulls, each of one of the first 200 pages
// (a page far down costs the store more, which the handler mode shows).
// Prints requests per second, and the median and 99th percentile
// of the time from sending a request to its answer, with "data" on tmpfs
// and on the working disk. Goal on tmpfs: 300 Push/s and 400 Pull/s (the
// credential check, about 1.7 ms a request, is the floor).
//
// Usage: keeper_bench [folder for "data", default /dev/shm or the temp folder]
//        keeper_bench --network [tmpfs folder [working disk folder, default .]]
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/src/block_on.h"
#include "common/src/runtime.h"
#include "ipfs/src/ipfs.h"
#include "protocol/src/keeper/daemon/event_loop.h"
#include "protocol/src/keeper/daemon/node.h"
#include "protocol/src/keeper/data/data.h"
#include "protocol/src/keeper/data/event.h"
#include "protocol/src/keeper/data/member.h"
#include "protocol/src/keeper/handler/handler.h"
#include "protocol/src/p2p/request_response.h"
#include "tests/support/netns.h"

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

// A folder for "data" under `base`, made the working directory; removed
// by the object.
class DataFolder {
 public:
  explicit DataFolder(const fs::path& base)
      : previous_(fs::current_path()), dir_(base / ("zarnu-keeper-bench-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    if (auto made = keeper::data::init(); !made) fail(made.error().text());
  }
  ~DataFolder() {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

 private:
  fs::path previous_;
  fs::path dir_;
};

// A keeper's handler with a clock of its own, and one member of one kept
// share holding a credential of it.
struct Kept {
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(kPushSecond);
  groupcred::Randomness seed = random32();
  Handler handler{zarnu_ipfs::IpfsBuilder().build(), keeper::handler::Clock([now = now] { return now->load(); }), seed};
  groupcred::GroupSecretParams group = groupcred::GroupSecretParams::derive(groupcred::GroupMasterKey(random32()));
  Request::Permissions permissions;

  Kept() {
    const auto member = libp2p::Ed25519PrivateKey::generate();
    groupcred::Aci aci;
    std::copy_n(member.public_bytes().begin(), aci.size(), aci.begin());
    const keeper::data::member::Member creator{group.group_id(),
                                               zarnu_protocol::types::UidCiphertext(group.encrypt_aci(aci)), 254};
    if (auto kept = keeper::data::member::insert(creator); !kept) fail(kept.error().text());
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

  Request push() const {
    Request push;
    *push.mutable_push()->mutable_permissions() = permissions;
    for (int e = 0; e < 5; ++e) {
      auto* event = push.mutable_push()->add_events();
      event->set_sender("0b6c1e2a-8f43-4d8e-9a51-3c2d7e9f1a40");
      event->set_content(random_text(kEventBytes));
      event->set_action(2);
    }
    return push;
  }
  Request pull(std::uint32_t batch) const {
    Request pull;
    *pull.mutable_pull()->mutable_permissions() = permissions;
    pull.mutable_pull()->set_action(2);
    pull.mutable_pull()->set_batch(batch);
    return pull;
  }
};

void handler_mode(const fs::path& base) {
  DataFolder folder(base);
  Kept kept;
  const Handler& handler = kept.handler;
  double push_seconds = 0, pull_seconds = 0;
  Timing check_ms, insert_ms, first_page_ms, last_page_ms;
  {
    Quiet quiet;
    push_seconds = seconds([&] {
      for (int i = 0; i < kPushes; ++i) handle(handler, kept.push());
    });
    kept.now->store(kPushSecond + 1);
    std::size_t pulled = 0;
    pull_seconds = seconds([&] {
      for (std::uint32_t batch = 0; batch < kPushes; ++batch) {
        pulled += static_cast<std::size_t>(handle(handler, kept.pull(batch)).pull().events_size());
      }
    });
    if (pulled != 5u * kPushes) fail("pulled " + std::to_string(pulled) + " events");

    // The parts apart.
    check_ms = time_ms(kStoreSamples, [&] {
      auto sid = zarnu_common::block_on([&] { return handler.check_permissions(kept.permissions); });
      if (!sid.ok()) fail(sid.error().text());
    });
    const auto sid = kept.group.group_id();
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
}

// --- Network mode -------------------------------------------------------------

constexpr int kConnections = 8;
constexpr int kInFlight = 4;
constexpr int kNetworkRequests = 10000;  // of each kind
constexpr int kNetworkPages = 200;

namespace asio = boost::asio;
namespace p2p = zarnu_protocol::p2p;

// One client connection: a swarm with "/zarnu/0.1.0" on a thread of its own.
class Connection {
 public:
  Connection()
      : work_(context_.get_executor()),
        swarm_(libp2p::swarm::Swarm::create(context_.get_executor(), libp2p::Ed25519PrivateKey::generate())),
        rr_(p2p::RequestResponse::create(swarm_)),
        thread_([this] { context_.run(); }) {}
  ~Connection() {
    asio::co_spawn(
        context_,
        [this]() -> asio::awaitable<void> {
          swarm_->close();
          co_return;
        },
        asio::use_future)
        .get();
    work_.reset();
    context_.stop();
    thread_.join();
  }

  // Sends the requests `make(i)` for i in [first, first + count), `kInFlight`
  // at a time; the milliseconds from each send to its answer.
  std::future<std::vector<double>> run(libp2p::PeerId keeper, libp2p::Multiaddr address, int first, int count,
                                       std::function<Request(int)> make, Response::ContentCase expected) {
    return asio::co_spawn(
        context_,
        [=, this]() -> asio::awaitable<std::vector<double>> {
          swarm_->add_address(keeper, address);
          std::map<p2p::RequestId, SteadyClock::time_point> sent;
          std::vector<double> ms;
          int next = first;
          auto send = [&] {
            sent[rr_->send_request(keeper, make(next))] = SteadyClock::now();
            ++next;
          };
          while (next < first + count && static_cast<int>(sent.size()) < kInFlight) send();
          while (!sent.empty()) {
            auto event = co_await rr_->next_event();
            if (auto* failed = std::get_if<p2p::OutboundFailure>(&event)) fail("request: " + failed->text);
            auto* received = std::get_if<p2p::ResponseReceived>(&event);
            if (received == nullptr) continue;
            const auto& answer = received->response;
            if (answer.content_case() != expected ||
                (expected == Response::kPull && answer.pull().events_size() != 5)) {
              fail("answer: " + p2p::debug_form(answer));
            }
            const auto at = sent.find(received->id);
            ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - at->second).count());
            sent.erase(at);
            if (next < first + count) send();
          }
          co_return ms;
        },
        asio::use_future);
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<libp2p::swarm::Swarm> swarm_;
  std::shared_ptr<p2p::RequestResponse> rr_;
  std::thread thread_;
};

struct Run {
  double per_second = 0, p50 = 0, p99 = 0;
};

Run measure(std::vector<std::unique_ptr<Connection>>& connections, const libp2p::PeerId& keeper,
            const libp2p::Multiaddr& address, const std::function<Request(int)>& make, Response::ContentCase expected) {
  const auto start = SteadyClock::now();
  std::vector<std::future<std::vector<double>>> runs;
  const int share = kNetworkRequests / kConnections;
  for (int c = 0; c < kConnections; ++c) {
    runs.push_back(connections[c]->run(keeper, address, c * share, share, make, expected));
  }
  std::vector<double> all;
  for (auto& run : runs) {
    auto ms = run.get();
    all.insert(all.end(), ms.begin(), ms.end());
  }
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  std::sort(all.begin(), all.end());
  return {static_cast<double>(all.size()) / elapsed, all[all.size() / 2], all[all.size() * 99 / 100]};
}

// The keeper's node listening on loopback, with its event loop running.
struct Running {
  libp2p::PeerId peer;
  libp2p::Multiaddr address;
  keeper::daemon::StopSender stop;
};

asio::awaitable<std::optional<Running>> start_keeper(asio::any_io_executor strand, Handler handler) {
  auto made = keeper::daemon::Node::create(strand, libp2p::Ed25519PrivateKey::generate(),
                                           keeper::daemon::keeper_node_settings());
  if (!made) fail(made.error().text());
  auto node = std::move(*made);
  auto bound = node->swarm()->listen(libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
  if (!bound) fail("listen: " + bound.error().message());
  const auto peer = node->peer();
  auto stop = keeper::daemon::spawn_event_loop(std::move(node), std::move(handler));
  co_return Running{peer, *bound, std::move(stop)};
}

void network_mode(const fs::path& base, const char* what, bool goal) {
  DataFolder folder(base);
  Kept kept;
  zarnu_common::Runtime runtime;
  Run push, pull;
  {
    Quiet quiet;
    auto strand = asio::make_strand(runtime.executor());
    auto keeper = asio::co_spawn(strand, start_keeper(strand, kept.handler), asio::use_future).get();
    std::vector<std::unique_ptr<Connection>> connections;
    for (int c = 0; c < kConnections; ++c) connections.push_back(std::make_unique<Connection>());
    push = measure(
        connections, keeper->peer, keeper->address, [&](int) { return kept.push(); }, Response::kPush);
    kept.now->store(kPushSecond + 1);
    pull = measure(
        connections, keeper->peer, keeper->address,
        [&](int i) { return kept.pull(static_cast<std::uint32_t>(i % kNetworkPages)); }, Response::kPull);
    zarnu_common::block_on([&] { return keeper->stop.send(); });
  }
  std::printf("keeper_bench --network: \"data\" in %s (%s), %d connections x %d requests in flight\n", base.c_str(),
              what, kConnections, kInFlight);
  std::printf("  Push (5 x %zu-byte events): %6.0f requests/s, p50 %6.2f ms, p99 %6.2f ms  (%d requests)\n",
              kEventBytes, push.per_second, push.p50, push.p99, kNetworkRequests);
  std::printf("  Pull (the first %d pages):   %6.0f requests/s, p50 %6.2f ms, p99 %6.2f ms  (%d requests)\n",
              kNetworkPages, pull.per_second, pull.p50, pull.p99, kNetworkRequests);
  if (goal) {
    std::printf("  goal: 300 Push/s and 400 Pull/s: %s\n",
                push.per_second >= 300 && pull.per_second >= 400 ? "met" : "missed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) fail("libsodium");
  const fs::path tmpfs = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const bool network = argc > 1 && std::string(argv[1]) == "--network";
  if (!network) {
    handler_mode(argc > 1 ? fs::path(argv[1]) : tmpfs);
    return 0;
  }
  // The keeper's node sends mDNS: it runs in a namespace of our own, and so
  // do the clients (threads made from here on inherit it).
  if (auto why = zarnu::testing::netns_unavailable()) fail("network namespaces unavailable: " + *why);
  zarnu::testing::Topology topology;
  const auto& inside = topology.add_namespace("keeper-bench");
  if (!topology.ok()) fail(topology.error());
  zarnu::testing::InsideNamespace entered(inside);
  if (!entered.ok()) fail("cannot enter the namespace");
  network_mode(argc > 2 ? fs::path(argv[2]) : tmpfs, "tmpfs", true);
  network_mode(argc > 3 ? fs::path(argv[3]) : fs::current_path(), "working disk", false);
  return 0;
}
