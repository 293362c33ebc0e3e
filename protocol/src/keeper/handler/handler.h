// Handler: the keeper's answer to every "/zarnu/0.1.0" request, over the
// keeper store (protocol/src/keeper/data/), with the credential checks of
// the anonymous group credentials (groupcred/src/groupcred.h), and the
// publication of the keeper's identity record through the IPFS node.
//
// `new_request` runs one handler per request kind, each in a file of its
// own. Every handler writes one Keeper console line naming its kind, checks
// the caller's permissions where the kind has them (the share id comes from
// them, never from a request field), checks the request's fields, then
// reads or writes the tables; a failure ends the request with its error
// and leaves the tables as they were (a request that writes several rows
// writes them in one transaction). Writes are taken only for shares this
// keeper keeps (some keeper_member row names them).
//
// Threading: a Handler is cheap to copy and copies share one state: the
// credential server keys, made once per Handler from 32 random bytes and
// never stored, and the name of the last published identity record, behind
// an asynchronous readers-writer lock (read for every credential issue and
// check, written for a whole publication). Store calls run on the blocking
// pool, never on the runtime's threads. Any number of requests may run at
// once, from any executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/src/async_lock.h"
#include "groupcred/src/groupcred.h"
#include "ipfs/src/ipfs.h"
#include "libp2p/src/multiaddr.h"
#include "libp2p/src/peer_id.h"
#include "protocol/src/keeper/handler/clock.h"
#include "protocol/src/keeper/handler/error.h"
#include "protocol/src/keeper/handler/share_create/share_create.h"
#include "protocol/src/p2p/messages.h"

namespace zarnu_protocol::keeper::handler {

// What the keeper stores for anyone who asks is bounded, so that every
// reply that carries it (a PassList, a Pull page of five events) fits one
// message: sealed bytes (an invite's key, a pass's content, a verdict, an
// event's content) of at most 64 KiB, an event sender of at most 256
// bytes. Real ones are far smaller (61, about 465, 256 and a few hundred
// bytes; a UUID text).
inline constexpr std::size_t kMaxSealedBytes = 64 * 1024;
inline constexpr std::size_t kMaxSenderBytes = 256;
// Filing a pass needs no credential, so a share holds at most this many
// passes without verdict.
inline constexpr std::uint64_t kMaxPendingPasses = 100;
// Events per Pull page.
inline constexpr std::uint64_t kPageSize = 5;

// The Keeper console line of every request: "Handling a request " + kind.
void log_request(const char* kind);

// The keeper's share of the credential scheme and what it has published.
struct State {
  groupcred::ServerSecretParams server_secret_params;
  groupcred::ServerPublicParams server_public_params;
  // The IPNS name of the last published identity record; none before the
  // first publication of this process.
  std::optional<std::string> identity_cid;
};

// The ACI of the member behind a member connection: the first 16 bytes of
// the ed25519 key inlined in its peer id. E32204 when the peer id holds no
// key that decodes (an RSA peer id holds only a hash of its key), E32205
// for another key type.
Result<groupcred::Aci> aci_from_peer_id(const libp2p::PeerId& peer);

class Handler {
 public:
  template <typename T>
  using Reply = boost::asio::awaitable<Result<T>>;
  using Request = p2p::Request;
  using Response = p2p::Response;

  // New credential server keys from 32 fresh random bytes, the system
  // clock, no identity published.
  explicit Handler(zarnu_ipfs::Ipfs ipfs);
  // The same with a given clock and key seed (tests, benchmarks, fuzzing).
  Handler(zarnu_ipfs::Ipfs ipfs, Clock clock, const groupcred::Randomness& seed);

  // The reply to `request` from the connection of `peer`: the reply kind of
  // the request's kind, never Error (a failure is the handler error). A
  // request without content gets a Response without content; the keeper's
  // loop never passes one.
  Reply<Response> new_request(libp2p::PeerId peer, Request request) const;

  // The share id the caller proves membership of: the group identifier of
  // `permissions.share`, when `permissions.presentation` verifies for that
  // group under this keeper's keys on the clock's redemption day (from one
  // day before the presentation's day to two days after). E32207 with the
  // serialiser's text when either does not decode (absent permissions
  // read as empty ones), E32206 when it does not verify.
  Reply<groupcred::GroupId> check_permissions(Request::Permissions permissions) const;

  // Publishes the keeper's identity record (the address, the relay flag,
  // the peer id of this run and the credential server public parameters)
  // under the IPFS key "zarnu_keeper", generated on first use, with the
  // lifetime "24h"; logs "Identity - cid: " and the IPNS name and keeps
  // that name. Holds the state's write lock throughout, so credential
  // issues and checks wait for it. Fails with the IPFS error unchanged
  // ("[E20003]" before the node was started, "[E20004] ..." for a failed
  // call) and then keeps the earlier name.
  Reply<Unit> publish_identity(libp2p::PeerId peer, libp2p::Multiaddr address, bool relay) const;
  // The name kept by the last publication.
  boost::asio::awaitable<std::optional<std::string>> identity_cid() const;

  // Share creation in this process: registers the creator of a new share
  // (role 254) and gives the name of the identity record this keeper
  // published, which the share is found by. E32207 with the serialiser's
  // text when either byte string does not decode; E32203, with nothing
  // written, while no identity has been published since the process
  // started (a later keeper_stop or a stopped IPFS node do not matter);
  // E32200 when the row cannot be written.
  Reply<std::string> create_share(ShareCreateRequest request) const;

  const Clock& clock() const { return clock_; }
  const zarnu_ipfs::Ipfs& ipfs() const { return ipfs_; }

  // One handler per kind, as new_request runs them.
  Reply<Response> handle_credential_request(libp2p::PeerId peer) const;
  Reply<Response> handle_invite_request(Request::Invite request) const;
  Reply<Response> handle_pass_request(Request::Pass request) const;
  Reply<Response> handle_pass_info_request(Request::PassInfo request) const;
  Reply<Response> handle_pass_list_request(Request::PassList request) const;
  Reply<Response> handle_pass_accept_request(Request::PassAccept request) const;
  Reply<Response> handle_pass_reject_request(Request::PassReject request) const;
  Reply<Response> handle_pass_join_request(Request::PassJoin request) const;
  Reply<Response> handle_push_request(Request::Push request) const;
  Reply<Response> handle_pull_request(Request::Pull request) const;

 private:
  struct Locked {
    zarnu_common::AsyncRwLock lock;
    State state;
  };

  zarnu_ipfs::Ipfs ipfs_;
  std::shared_ptr<Locked> state_;
  Clock clock_;
};

}  // namespace zarnu_protocol::keeper::handler
