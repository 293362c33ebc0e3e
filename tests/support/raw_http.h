// An HTTP/1.1 client connection written and read by hand, for tests that
// need what a library client hides: a body sent in parts or cut short, a
// pause in the middle, a reader that falls behind, several requests on one
// connection, and the moment the server closes it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zarnu::testing {

struct RawAnswer {
  int status = 0;  // 0: the connection ended, or failed, first
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  bool keep_alive = false;
};

class RawHttp {
 public:
  // Connects to 127.0.0.1:port; a receive buffer of `receive_buffer` bytes
  // (when given) makes a server's writes stall as soon as this side stops
  // reading. Throws when nothing accepts.
  explicit RawHttp(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt);

  // A request's header with Host, the given field lines ("Name: value\r\n"
  // each) and Content-Length when `length` is given, then `body`.
  std::string request(const std::string& method, const std::string& target, const std::string& fields,
                      std::optional<std::uint64_t> length, const std::string& body = "") const;
  bool send(const std::string& bytes);
  void end_sending();
  void close();

  // The next whole answer; `head`: it answers HEAD (no body follows).
  RawAnswer response(bool head = false);
  // The next answer's header alone; the body is then read with read_body.
  RawAnswer response_header();
  // Up to `count` more body bytes of the answer whose header was read
  // (its Content-Length bounds them); fewer only at its end.
  std::string read_body(std::size_t count);
  // True once the server has closed the connection (blocks until then).
  bool ended();

 private:
  std::uint16_t port_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::uint64_t body_left_ = 0;
};

}  // namespace zarnu::testing
