// How the push and the pull of a share reach its keeper: one request at a
// time, through a function that adds the share's permissions, sends the
// request on the share's anonymous connection and returns the keeper's
// response (in the daemon, the client's send_share_request). A keeper's
// Error response arrives as the client error carrying its desc unchanged,
// and so does a transport failure; any other error is the sender's own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "protocol/src/client/error.h"
#include "protocol/src/p2p/messages.h"

namespace zarnu_protocol::client::commands::files::sync {

using SendRequest = std::function<boost::asio::awaitable<Result<p2p::Response>>(p2p::Request)>;

}  // namespace zarnu_protocol::client::commands::files::sync
