// "/zarnu/0.1.0" requests from a peer's bytes, through the keeper's
// handler, over a scratch "data" that holds one kept share. The keeper's
// keys, its clock and the share are the pinned ones of the credential fuzz
// targets, so the seeds (one per request kind) carry permissions that
// verify and reach the store. Whatever the bytes, the handler answers with
// a reply of the request's kind or an error, and the reply fits one
// message.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/src/block_on.h"
#include "groupcred/fuzz/fuzz_support.h"
#include "ipfs/src/ipfs.h"
#include "protocol/src/keeper/data/data.h"
#include "protocol/src/keeper/data/invite.h"
#include "protocol/src/keeper/data/member.h"
#include "protocol/src/keeper/data/pass.h"
#include "protocol/src/keeper/handler/handler.h"
#include "protocol/src/p2p/codec.h"

namespace {

namespace keeper = zarnu_protocol::keeper;
namespace fs = std::filesystem;

// A working directory of its own for "data", on tmpfs where there is one
// (every stored request commits). The process works there only while the
// keeper does: the fuzzer's own paths stay relative to where it started.
class Scratch {
 public:
  Scratch() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir_ = base / ("zarnu-keeper-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Runs `f` with the scratch folder as working directory.
  template <typename F>
  auto inside(F f) {
    struct Back {
      fs::path to;
      ~Back() { fs::current_path(to); }
    } back{fs::current_path()};
    fs::current_path(dir_);
    return f();
  }

 private:
  fs::path dir_;
};

struct Keeper {
  Keeper()
      : handler(zarnu_ipfs::IpfsBuilder().build(),
                keeper::handler::Clock([] { return std::uint64_t{groupcred::fuzz::kDay} * 86400 + 3600; }),
                groupcred::fuzz::counting<32>(0x20)),
        peer(libp2p::PeerId::from_public_key(libp2p::Ed25519PrivateKey::generate().public_key())) {
    // Every request writes a console line; the fuzzer reports on standard
    // error.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) std::abort();
    ::close(null);
    const auto& pinned = groupcred::fuzz::pinned();
    const keeper::data::member::Member creator{
        pinned.group.group_id(), zarnu_protocol::types::UidCiphertext(pinned.group.encrypt_aci(pinned.aci)), 254};
    // An invite and a pass whose ids (32 bytes of 07) the seeds name.
    keeper::data::Key32 id;
    id.fill(0x07);
    const keeper::data::invite::Invite invite{id, creator.sid, 0, 0, 0, false, {1, 2, 3}};
    const keeper::data::pass::Pass pass{id, creator.sid, {1, 2, 3}, {4, 5, 6}, {}};
    const bool kept = scratch.inside([&] {
      return keeper::data::init().ok() && keeper::data::member::insert(creator).ok() &&
             keeper::data::invite::insert(invite).ok() && keeper::data::pass::insert(pass, 1).ok();
    });
    if (!kept) std::abort();
  }

  Scratch scratch;
  keeper::handler::Handler handler;
  libp2p::PeerId peer;
};

Keeper& the_keeper() {
  static Keeper keeper;
  return keeper;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = zarnu_protocol::p2p::decode_request({data, size});
  // The keeper's loop answers a request without content itself.
  if (!request.ok() || request->content_case() == zarnu_protocol::p2p::Request::CONTENT_NOT_SET) return 0;
  auto& keeper = the_keeper();
  auto reply = keeper.scratch.inside([&] {
    return zarnu_common::block_on([&] { return keeper.handler.new_request(keeper.peer, std::move(*request)); });
  });
  if (!reply.ok()) {
    if (reply.error().text().rfind("[E322", 0) != 0) std::abort();
    return 0;
  }
  if (reply->content_case() == zarnu_protocol::p2p::Response::kError ||
      reply->content_case() == zarnu_protocol::p2p::Response::CONTENT_NOT_SET) {
    std::abort();
  }
  if (!zarnu_protocol::p2p::encode_frame(*reply).ok()) std::abort();
  return 0;
}
