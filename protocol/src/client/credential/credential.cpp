/*
 * Fetches an auth credential from the keeper for one share and turns it into the presentation kept
 * in the share's state. `load` sends the request, returns a connection error as it is, and passes
 * a response on to be checked for its kind, parsed, verified and presented. Each failure returns
 * before `state.presentation` is assigned, so its earlier value stays.
 */
#include "protocol/src/client/credential/credential.h"

#include "common/src/console.h"
#include "libp2p/src/bytes.h"
#include "protocol/src/helper/helper.h"

namespace zarnu_protocol::client::credential {

using zarnu_common::Err;

boost::asio::awaitable<Result<p2p::Response>> send_credential_request(const ShareItem& item) {
  p2p::Request request;
  // Called for its side effect: it selects the request's kind, which would otherwise be unset,
  // though no field of the credential message is filled.
  request.mutable_credential();
  auto response = co_await item.member_connection.send_request(std::move(request));
  if (!response) co_return Err(error::Error(std::move(response.error())));
  co_return std::move(*response);
}

boost::asio::awaitable<Result<zarnu_common::Unit>> handle_credential_response(const ShareItem& item,
                                                                              p2p::Response response,
                                                                              const helper::Clock& clock) {
  if (response.content_case() == p2p::Response::kError) co_return Err(error::Error::keeper(response.error().desc()));
  if (response.content_case() != p2p::Response::kCredential) co_return Err(error::Error::unexpected_response());
  zarnu_common::console::log(zarnu_common::console::Tag::Client, "Handling a response Credential");

  // Held until the coroutine ends, because `state` below refers into what it guards.
  auto guard = co_await item.state->lock.write();
  ShareState& state = item.state->value;
  const auto randomness = helper::randomness_bytes();
  // Read after the answer has come, so a credential issued just before the UTC date changes and
  // handled just after fails verification.
  const auto today = clock.redemption_day();
  const auto issued = groupcred::AuthCredentialResponse::deserialize(libp2p::as_bytes(response.credential().content()));
  if (!issued) co_return Err(error::Error(zarnu_common::compact::Error{issued.error().message}));
  const auto credential = state.keeper_public.params().receive(state.aci, today, *issued);
  if (!credential) co_return Err(error::Error::verification());
  state.presentation = state.keeper_public.params().present(randomness, state.group_secret_params, *credential);
  co_return zarnu_common::Unit{};
}

boost::asio::awaitable<Result<zarnu_common::Unit>> load(const ShareItem& item, const helper::Clock& clock) {
  auto response = co_await send_credential_request(item);
  if (!response) co_return Err(std::move(response.error()));
  co_return co_await handle_credential_response(item, std::move(*response), clock);
}

}  // namespace zarnu_protocol::client::credential
