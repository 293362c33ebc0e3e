/*
 * Sets up the credential server keys, routes each request to the handler of its kind and holds the
 * permission check that handlers call first when their kind carries permissions. Keys and
 * published name sit in one shared state, read here only under its read lock. A handler that
 * passes the check works with the share id it returns, not with one the caller names.
 */
#include "protocol/src/keeper/handler/handler.h"

#include <string>
#include <utility>

#include "common/src/console.h"
#include "protocol/src/keeper/handler/support.h"

namespace zarnu_protocol::keeper::handler {

void log_request(const char* kind) {
  zarnu_common::console::log(zarnu_common::console::Tag::Keeper, std::string("Handling a request ") + kind);
}

Handler::Handler(zarnu_ipfs::Ipfs ipfs) : Handler(std::move(ipfs), Clock(), helper::randomness_bytes()) {}

Handler::Handler(zarnu_ipfs::Ipfs ipfs, Clock clock, const groupcred::Randomness& seed)
    : ipfs_(std::move(ipfs)), clock_(std::move(clock)) {
  auto secret = groupcred::ServerSecretParams::generate(seed);
  // Derived before the State is built, since the secret parameters are moved into it and can't be
  // read from this variable afterwards.
  auto public_params = secret.public_params();
  state_ = std::make_shared<Locked>(
      Locked{zarnu_common::AsyncRwLock(), State{std::move(secret), public_params, std::nullopt}});
}

Handler::Reply<Handler::Response> Handler::new_request(libp2p::PeerId peer, Request request) const {
  // Each case moves its part out of the request, which this coroutine owns. Only the credential
  // handler receives the peer id; the other kinds learn nothing of who is connected.
  switch (request.content_case()) {
    case Request::kCredential: co_return co_await handle_credential_request(std::move(peer));
    case Request::kInvite: co_return co_await handle_invite_request(std::move(*request.mutable_invite()));
    case Request::kPass: co_return co_await handle_pass_request(std::move(*request.mutable_pass()));
    case Request::kPassInfo: co_return co_await handle_pass_info_request(std::move(*request.mutable_pass_info()));
    case Request::kPassList: co_return co_await handle_pass_list_request(std::move(*request.mutable_pass_list()));
    case Request::kPassAccept: co_return co_await handle_pass_accept_request(std::move(*request.mutable_pass_accept()));
    case Request::kPassReject: co_return co_await handle_pass_reject_request(std::move(*request.mutable_pass_reject()));
    case Request::kPassJoin: co_return co_await handle_pass_join_request(std::move(*request.mutable_pass_join()));
    case Request::kPush: co_return co_await handle_push_request(std::move(*request.mutable_push()));
    case Request::kPull: co_return co_await handle_pull_request(std::move(*request.mutable_pull()));
    case Request::CONTENT_NOT_SET: break;
  }
  co_return Response{};
}

Handler::Reply<groupcred::GroupId> Handler::check_permissions(Request::Permissions permissions) const {
  // Decoding and the day need no keys: they stay outside the lock.
  auto group = groupcred::GroupPublicParams::deserialize(support::as_bytes(permissions.share()));
  if (!group) co_return Err(Error::serialization(group.error()));
  auto presentation = groupcred::AuthCredentialPresentation::deserialize(support::as_bytes(permissions.presentation()));
  if (!presentation) co_return Err(Error::serialization(presentation.error()));
  // Read before waiting for the lock, so a wait that runs past midnight still verifies against the
  // day on which the check began.
  const auto today = clock_.redemption_day();
  auto guard = co_await state_->lock.read();
  const auto sid = state_->state.server_secret_params.verify(*group, *presentation, today);
  // The result is a value of its own, so the lock can go before it is examined.
  guard.release();
  if (!sid) co_return Err(Error::verification());
  co_return *sid;
}

boost::asio::awaitable<std::optional<std::string>> Handler::identity_cid() const {
  // The name is copied while the lock is held. A publication in progress makes this wait, and the
  // caller then gets the name as that publication left it.
  auto guard = co_await state_->lock.read();
  co_return state_->state.identity_cid;
}

}  // namespace zarnu_protocol::keeper::handler
