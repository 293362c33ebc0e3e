/*
 * Writes request text to a blocking loopback socket and reads the answers back with Beast's
 * parsers. What a read brings in beyond the answer it was for stays in buffer_, and the next read
 * takes it from there first, so answers on one connection must be read in order. response() takes
 * an answer whole; response_header() notes the announced length in body_left_, which read_body()
 * then counts down.
 */
#include "tests/support/raw_http.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

namespace zarnu::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

RawHttp::RawHttp(std::uint16_t port, std::optional<int> receive_buffer) : port_(port), socket_(context_) {
  socket_.open(tcp::v4());
  // Set between open and connect, because the TCP handshake already announces a window scale
  // derived from this buffer.
  if (receive_buffer) socket_.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
  socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
}

std::string RawHttp::request(const std::string& method, const std::string& target, const std::string& fields,
                             std::optional<std::uint64_t> length, const std::string& body) const {
  // Each of `fields` must bring its own CRLF, as the blank line follows directly.
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + fields;
  // The length is not checked against `body`: 10 with the body "abc" announces seven bytes that a
  // later send() can bring or withhold.
  if (length) text += "Content-Length: " + std::to_string(*length) + "\r\n";
  return text + "\r\n" + body;
}

bool RawHttp::send(const std::string& bytes) {
  boost::system::error_code ec;
  asio::write(socket_, asio::buffer(bytes), ec);
  return !ec;
}

void RawHttp::end_sending() {
  boost::system::error_code ignored;
  // Closes one direction only: the server sees the end of input, and its answer can still be read.
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void RawHttp::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

namespace {

template <typename Message>
void copy_header(const Message& message, RawAnswer& answer) {
  answer.status = message.result_int();
  answer.keep_alive = message.keep_alive();
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A repeated field keeps its last value only.
    answer.headers[name] = std::string(field.value());
  }
}

}  // namespace

RawAnswer RawHttp::response(bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(256 * 1024 * 1024);
  // The answer to HEAD may announce a length, and without this the parser would wait for that
  // body.
  parser.skip(head);
  boost::system::error_code ec;
  http::read(socket_, buffer_, parser, ec);
  if (ec) return {};
  RawAnswer answer;
  copy_header(parser.get(), answer);
  answer.body = parser.get().body();
  return answer;
}

RawAnswer RawHttp::response_header() {
  http::response_parser<http::empty_body> parser;
  // Beast compares Content-Length with the limit while it parses the header, so a long body would
  // fail the read here.
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  http::read_header(socket_, buffer_, parser, ec);
  if (ec) return {};
  RawAnswer answer;
  copy_header(parser.get(), answer);
  // Without a Content-Length this is 0, and read_body() then returns nothing.
  body_left_ = parser.content_length().value_or(0);
  return answer;
}

std::string RawHttp::read_body(std::size_t count) {
  // With 60 bytes left, a count of 100 becomes 60; if 20 are buffered, 40 come from the socket.
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(count, body_left_));
  std::string out;
  // Bytes the header read brought along come first.
  const std::size_t buffered = std::min(wanted, buffer_.size());
  out.append(static_cast<const char*>(buffer_.data().data()), buffered);
  buffer_.consume(buffered);
  if (out.size() < wanted) {
    std::string rest(wanted - out.size(), '\0');
    boost::system::error_code ec;
    const std::size_t got = asio::read(socket_, asio::buffer(rest), ec);
    rest.resize(got);
    out += rest;
  }
  body_left_ -= out.size();
  return out;
}

bool RawHttp::ended() {
  char byte;
  boost::system::error_code ec;
  // Reads past buffer_, straight from the socket: a byte that arrives is dropped and gives false,
  // an error gives true.
  socket_.read_some(asio::buffer(&byte, 1), ec);
  return static_cast<bool>(ec);
}

}  // namespace zarnu::testing
