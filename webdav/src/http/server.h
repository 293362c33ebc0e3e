// The WebDAV HTTP server: listening sockets on 127.0.0.1 and (where the
// machine has it) [::1] at one port, and the connections they accept, each
// served by one task of its own on its own strand, in HTTP/1.1 or HTTP/2
// (http2.h). HTTP/1.1 requests of a connection are answered in order
// (keep-alive and pipelining); each becomes a dav::Request for the
// handler, whose dav::Response goes back with a streamed body. A request
// body that the handler left unread is drained, or the connection closes
// after the answer; a client that waits for "100 Continue" gets it when
// the handler first reads the body.
//
// Every read and write of a client is bounded (Settings::io_timeout, the
// connection watchdog): a client that stalls loses its connection, and a
// transfer it held is ended by its handler. Nothing else waits on a
// client, so a stalled client holds up nobody.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/src/result.h"
#include "webdav/src/dav/handler.h"

namespace zarnu_webdav::server {

struct Settings {
  // Each read and each write of a client gets this long; an idle
  // keep-alive connection is closed after it.
  std::chrono::milliseconds io_timeout{60'000};
  std::size_t max_connections = 100;
  // The most of an unread request body that is read and dropped to keep a
  // connection; a longer one closes it.
  std::size_t drain_limit = 1024 * 1024;
  // HTTP/2: the streams one connection may have open at once.
  std::uint32_t max_streams = 100;
};

class Server {
 public:
  // Binds 127.0.0.1:port, and [::1] at the same port where the machine
  // has an IPv6 loopback (backlog 128, address reuse: loopback::listen);
  // the error is the bind error's text, whichever address was taken.
  static zarnu_common::Result<std::shared_ptr<Server>, std::string> bind(boost::asio::any_io_executor executor,
                                                                         std::uint16_t port,
                                                                         std::shared_ptr<const dav::Handler> handler,
                                                                         Settings settings = {});
  ~Server();

  // Starts accepting.
  void start();
  // Closes the listening socket at once and ends every connection after
  // the request it serves (idle ones at once). Callable once, from any
  // thread.
  void shut_down();
  // Completes once the listening socket is closed, even for a caller that
  // is abandoned meanwhile: a restart binds the port only after it, and
  // must not be left with the old server stopped and no new one.
  boost::asio::awaitable<void> listener_closed();
  // Completes once shut_down() was called and the last connection ended.
  boost::asio::awaitable<void> finished();

  struct Shared;
  explicit Server(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace zarnu_webdav::server
