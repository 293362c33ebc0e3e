/*
 * Resolves the keeper's identity, opens a connection and sends the request, stopping at the first
 * step that fails. The connection is a local object, so it lasts no longer than this call.
 */
#include "protocol/src/client/commands/pass/newcomer.h"

#include "protocol/src/client/connection/connection.h"
#include "protocol/src/client/helper/helper.h"

namespace zarnu_protocol::client::commands::pass {

using zarnu_common::Err;

boost::asio::awaitable<Result<p2p::Response>> ask_as_newcomer(const Client& client, std::string identity_cid,
                                                              p2p::Request request,
                                                              p2p::Response::ContentCase expected) {
  // Drawn anew on each call, so filing a pass and joining later use different connection secrets.
  const auto connection_secret = helper::generate_secret();
  auto identity = co_await client.get_identity(std::move(identity_cid));
  if (!identity.ok()) co_return Err(std::move(identity).error());
  connection::Connection connection(client.connection_settings());
  auto opened = co_await connection.open(connection_secret, *identity);
  if (!opened.ok()) co_return Err(error::Error(std::move(opened).error()));
  auto response = co_await connection.send_request(std::move(request));
  if (!response.ok()) co_return Err(error::Error(std::move(response).error()));
  // This must come before the kind check, which would otherwise report the keeper's refusal as an
  // unexpected response and lose its text.
  if (response->content_case() == p2p::Response::kError) co_return Err(error::Error::keeper(response->error().desc()));
  if (response->content_case() != expected) co_return Err(error::Error::unexpected_response());
  co_return std::move(*response);
}

}  // namespace zarnu_protocol::client::commands::pass
