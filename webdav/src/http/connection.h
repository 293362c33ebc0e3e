// One connection of the WebDAV server, served by one task on the
// connection's strand: HTTP/1.1, or HTTP/2 when the client opens with the
// connection preface or asks with "Upgrade: h2c".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <functional>
#include <memory>

#include "webdav/src/dav/handler.h"
#include "webdav/src/http/server.h"

namespace zarnu_webdav::server {

struct Connection {
  explicit Connection(boost::asio::ip::tcp::socket socket) : stream(std::move(socket)) {}

  boost::beast::tcp_stream stream;
  // Touched on the connection's strand only.
  bool busy = false;     // a request is being served
  bool closing = false;  // end after the request being served
  // Set while the connection speaks HTTP/2: sends GOAWAY, after which the
  // streams under way finish and the connection ends.
  std::function<void()> goaway;

  // Ends the connection after its current request (HTTP/2: its current
  // streams), or now when it has none. Runs on the connection's strand.
  void close_gracefully();
};

// Serves requests until the client leaves, an answer ends the connection,
// or close_gracefully() ends it.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection,
                                              std::shared_ptr<const dav::Handler> handler, Settings settings);

}  // namespace zarnu_webdav::server
