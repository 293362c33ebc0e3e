// The JSON-RPC transport: HTTP/1.1 and WebSocket on one port of the
// loopback addresses, 127.0.0.1 and (where the machine has it) [::1].
//
// Loopback is no trust boundary: any web page in the user's browser can
// reach it. So the server refuses a Host header that names another host
// (DNS rebinding), refuses requests and WebSocket handshakes that carry a
// foreign Origin, accepts HTTP calls only as POST with a JSON content type
// (so that a page cannot send one without a preflight), and never sends a
// CORS permission.
//
// Limits: request and response bodies and WebSocket messages up to
// 10,485,760 bytes, at most 100 connections at once, a WebSocket ping
// after 60 seconds of silence. The server knows nothing of JSON-RPC: each
// message text goes to the RpcService, which answers it.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/src/result.h"

namespace zarnu::rpc {

// Answers one message: a single call or a batch. Nothing to send back (a
// message of notifications only) is an empty optional. Called concurrently.
class RpcService {
 public:
  virtual ~RpcService() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> handle(std::string message) = 0;
};

struct ServerSettings {
  std::size_t max_body = 10 * 1024 * 1024;
  std::size_t max_connections = 100;
  std::chrono::seconds ping_interval{60};
  // A client gets this long for each request (header and body) and each
  // answer; an idle keep-alive connection is closed after it.
  std::chrono::milliseconds request_timeout{60'000};
  // Calls of one WebSocket connection running at once; a client that
  // sends more waits for one to end. Answers wait for a client that does
  // not read them, so without a bound it could pile up calls and answers.
  std::size_t calls_per_connection = 16;
};

class RpcServer {
 public:
  // Binds 127.0.0.1:port, and [::1] at the same port where the machine
  // has an IPv6 loopback (loopback::listen). The error text is the
  // server's own: "Networking or low-level protocol error: " and the
  // system's text, whichever address was taken.
  static zarnu_common::Result<std::unique_ptr<RpcServer>, std::string> bind(boost::asio::any_io_executor executor,
                                                                            std::uint16_t port,
                                                                            ServerSettings settings = {});
  ~RpcServer();

  // Starts accepting; connections are served on the executor's threads.
  void start(std::shared_ptr<RpcService> service);

  // The port the system actually bound (differs from 0 when 0 was asked).
  std::uint16_t local_port() const;

  struct Listener;
  explicit RpcServer(std::shared_ptr<Listener> listener) : listener_(std::move(listener)) {}

 private:
  std::shared_ptr<Listener> listener_;
};

}  // namespace zarnu::rpc
