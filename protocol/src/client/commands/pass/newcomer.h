// The one exchange of a newcomer with a share's keeper, before it is a
// member (pass_create, pass_join): a connection of its own under a fresh
// identity that is never stored, one request, one answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "protocol/src/client/client.h"
#include "protocol/src/p2p/messages.h"

namespace zarnu_protocol::client::commands::pass {

// The keeper's answer of kind `expected`; its Error answer is the keeper
// error with its text unchanged, an answer of another kind E30006.
boost::asio::awaitable<Result<p2p::Response>> ask_as_newcomer(const Client& client, std::string identity_cid,
                                                              p2p::Request request,
                                                              p2p::Response::ContentCase expected);

}  // namespace zarnu_protocol::client::commands::pass
