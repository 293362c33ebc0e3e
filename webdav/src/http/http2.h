// HTTP/2 without TLS on a connection of the WebDAV server, once the
// HTTP/1.1 side has seen the connection preface or answered an "Upgrade:
// h2c" request with 101 (that request is then answered on stream 1).
//
// nghttp2 keeps the session; every call into it runs on the connection's
// strand, where one task reads the socket, one writes it, and each request
// stream runs a task of its own that takes the stream's request to the
// same dav::Handler as HTTP/1.1 and streams its dav::Response back.
//
// Bounds, so that one client costs a bounded share of memory and time:
// - uploads: a stream's window opens only as the handler takes its bytes,
//   so at most one window per stream waits in memory, and the connection's
//   window caps all of them together;
// - downloads: the pieces a connection holds for its streams are capped;
//   each stream fetches its next piece while the last one goes out;
// - a stream whose client stalls (sends no more of a body the handler
//   reads, or takes no more of an answer) is reset after
//   Settings::io_timeout, the others served on; the socket itself is
//   bounded like an HTTP/1.1 connection (each write, and idleness without
//   streams);
// - at most Settings::max_streams streams at once, a header list of 16 KiB
//   (past it: 431), eight CONTINUATION frames, and a budget of frames that
//   ask nothing of the server (PING, SETTINGS, PRIORITY, RST_STREAM, empty
//   DATA, unknown types); past any of these the connection ends with
//   GOAWAY.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "common/src/watchdog.h"
#include "webdav/src/dav/handler.h"
#include "webdav/src/http/connection.h"
#include "webdav/src/http/server.h"

namespace zarnu_webdav::server {

// The HTTP/1.1 request that asked for HTTP/2, to be answered on stream 1.
struct Upgrade {
  dav::Request request;  // it had no body
  std::string settings;  // the client's SETTINGS payload, decoded
};

// Serves the connection in HTTP/2 until it ends, then waits for the tasks
// of its streams. `received`: bytes already read from the client.
// `watchdog` bounds the socket, as it did for HTTP/1.1.
boost::asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection,
                                         std::shared_ptr<const dav::Handler> handler, Settings settings,
                                         std::shared_ptr<zarnu_common::Watchdog> watchdog, std::string received,
                                         std::optional<Upgrade> upgrade);

}  // namespace zarnu_webdav::server
