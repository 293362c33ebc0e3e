#include "webdav/src/http/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "common/src/ascii.h"
#include "common/src/loopback.h"
#include "common/src/ready_io.h"
#include "common/src/watchdog.h"
#include "webdav/src/dav/headers.h"
#include "webdav/src/http/framing.h"
#include "webdav/src/http/h2c.h"
#include "webdav/src/http/http2.h"

namespace zarnu_webdav::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using zarnu_common::Err;
using zarnu_common::Watchdog;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Room for the largest receive Beast makes (64 KiB) while a body is read.
constexpr std::size_t kBodyReceive = 64 * 1024;

// How long, and for how many bytes, a connection that ends with a body
// left unread reads on after its answer.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

// A message the parser refused, rather than a socket that failed.
bool parse_error(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_version).category();
}

// Closing a socket with unread bytes resets the connection, and the reset
// can take the answer just written away from a client that is still
// sending its body. So the sending side is shut first and what still comes
// is read and dropped, until the client closes or the bound passes.
asio::awaitable<void> linger(beast::tcp_stream& stream) {
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(co_await asio::this_coro::executor, kLinger);
  std::vector<char> scratch(kBodyReceive);
  auto drop = [&]() -> asio::awaitable<void> {
    std::size_t total = 0;
    while (total < kLingerBytes) {
      auto [ec, n] = co_await stream.socket().async_read_some(asio::buffer(scratch), kTuple);
      if (ec) co_return;
      total += n;
    }
  };
  // Named values: g++ 12 mishandles temporaries in a co_await expression.
  auto dropping = drop();
  auto waited = timer.async_wait(kTuple);
  co_await (std::move(dropping) || std::move(waited));
}

// The body of the request being served, read as the handler asks.
class Body final : public dav::RequestBody {
 public:
  Body(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
       Watchdog& watchdog, bool expects_continue)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        watchdog_(watchdog),
        expects_continue_(expects_continue),
        present_(!parser.is_done()) {}

  bool present() const override { return present_; }
  bool done() const { return parser_.is_done(); }
  // The client still waits for our word before it sends the body.
  bool withheld() const { return expects_continue_ && !continued_; }

  asio::awaitable<zarnu_common::Result<std::string, dav::BodyError>> read(std::size_t max) override {
    if (failed_) co_return Err(dav::BodyError::Cut);
    if (parser_.is_done()) co_return std::string();
    const bool going_on = co_await go_on();
    if (!going_on) co_return Err(dav::BodyError::Cut);
    // Beast reads no more at a time than the buffer has room for beyond
    // 512 bytes, and the buffer grows only by what a read brought: left
    // as the header made it, a body came in 512 bytes per receive. (A body
    // nobody reads is drained as before.)
    if (buffer_.capacity() < kBodyReceive) buffer_.reserve(kBodyReceive);
    std::string out(max, '\0');
    std::size_t got = 0;
    while (got < max && !parser_.is_done()) {
      auto [ec, got_now] = co_await read_into(out.data() + got, max - got);
      got += got_now;
      if (ec) {
        failed_ = true;
        co_return Err(parse_error(ec) && ec != http::error::partial_message ? dav::BodyError::Malformed
                                                                            : dav::BodyError::Cut);
      }
    }
    out.resize(got);
    co_return out;
  }

  // Reads and drops what is left of the body, up to `limit` bytes: false
  // when more is left or it cannot be read.
  asio::awaitable<bool> drain(std::size_t limit) {
    if (failed_) co_return false;
    std::string scratch(64 * 1024, '\0');
    std::size_t total = 0;
    while (!parser_.is_done()) {
      if (total > limit) co_return false;
      auto [ec, got] = co_await read_into(scratch.data(), scratch.size());
      if (ec) co_return false;
      total += got;
    }
    co_return true;
  }

 private:
  // "100 Continue", once, before the first body byte is read.
  asio::awaitable<bool> go_on() {
    if (!expects_continue_ || continued_) co_return true;
    continued_ = true;
    http::response<http::empty_body> go{http::status::continue_, parser_.get().version()};
    watchdog_.start();
    auto [ec, n] = co_await http::async_write(stream_, go, kTuple);
    watchdog_.stop();
    co_return !ec;
  }

  asio::awaitable<std::pair<error_code, std::size_t>> read_into(char* data, std::size_t size) {
    auto& body = parser_.get().body();
    body.data = data;
    body.size = size;
    body.more = true;
    // What the socket holds already is parsed in place; only a read that
    // would wait goes through the runtime.
    error_code ec;
    bool waits = true;
    if (zarnu_common::try_in_place(stream_)) {
      http::read(stream_, buffer_, parser_, ec);
      waits = zarnu_common::would_block(ec);
    }
    if (waits) {
      // Bounded read by read: a client that sends slowly but steadily goes
      // on; one that stops does not.
      while (true) {
        watchdog_.start();
        std::tie(ec, std::ignore) = co_await http::async_read_some(stream_, buffer_, parser_, kTuple);
        watchdog_.stop();
        if (ec || parser_.is_done() || body.size == 0) break;
      }
    }
    if (ec == http::error::need_buffer) ec = {};
    co_return std::pair{ec, size - body.size};
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  Watchdog& watchdog_;
  bool expects_continue_;
  bool continued_ = false;
  bool present_;
  bool failed_ = false;
};

asio::awaitable<bool> write_bounded(beast::tcp_stream& stream, Watchdog& watchdog, const std::string& bytes) {
  watchdog.start();
  auto [ec, n] = co_await zarnu_common::write_whole(stream, asio::buffer(bytes), [&watchdog] { watchdog.progress(); });
  watchdog.stop();
  co_return !ec;
}

// Writes the answer: its header, then its body unless the request was
// HEAD. A streamed body goes out piece by piece. Its first piece is had
// before the header goes out: one that cannot be had is answered with the
// status the body gives instead. The pieces after the one being written
// are fetched meanwhile by the body's reader (it reads ahead), so each is
// asked for only once the one before has gone out: asking for it beside
// the write cost two coroutines started per piece, each a pass through
// the runtime. False when the connection cannot go on.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, Watchdog& watchdog, dav::Response& response,
                                     unsigned version, bool keep_alive, bool head_request) {
  const bool no_body = has_no_body(response.status);
  std::optional<std::string> first;
  if (response.stream && !no_body && !head_request) {
    auto piece = co_await response.stream->next();
    if (!piece) {
      dav::Response instead;
      instead.status = piece.error();
      co_return co_await write_response(stream, watchdog, instead, version, keep_alive, head_request);
    }
    first = std::move(*piece);
  }
  http::response<http::empty_body> head{response.status, version};
  for (const auto& field : response.fields) head.insert(field.name_string(), field.value());
  head.set(http::field::date, dav::http_date(std::chrono::system_clock::now()));
  head.keep_alive(keep_alive);
  const std::uint64_t length = response.length.value_or(response.body.size());
  if (!no_body) head.content_length(length);
  watchdog.start();
  auto [ec, n] = co_await http::async_write(stream, head, kTuple);
  watchdog.stop();
  if (ec) co_return false;
  if (no_body || head_request) co_return true;
  std::uint64_t sent = 0;
  if (!response.body.empty()) {
    const bool written = co_await write_bounded(stream, watchdog, response.body);
    if (!written) co_return false;
    sent += response.body.size();
  }
  if (response.stream) {
    zarnu_common::Result<std::string, http::status> piece = std::move(*first);
    while (true) {
      if (!piece) co_return false;
      if (piece->empty()) break;
      const std::string current = std::move(*piece);
      sent += current.size();
      if (sent > length) co_return false;
      const bool written = co_await write_bounded(stream, watchdog, current);
      if (!written) co_return false;
      piece = co_await response.stream->next();
    }
  }
  // A body shorter than announced leaves the client waiting for the rest.
  co_return sent == length;
}

// Reads until the first bytes of the connection tell the HTTP/2 preface
// from anything else. None: the client left or stalled first.
asio::awaitable<std::optional<h2c::Opening>> opening(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     Watchdog& watchdog) {
  while (true) {
    const auto data = buffer.cdata();
    const auto kind = h2c::classify(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (kind != h2c::Opening::Undecided) co_return kind;
    watchdog.start();
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(h2c::kPreface.size()), kTuple);
    watchdog.stop();
    if (ec) co_return std::nullopt;
    buffer.commit(n);
  }
}

dav::Response plain(http::status status) {
  dav::Response response;
  response.status = status;
  response.close = true;
  return response;
}

}  // namespace

void Connection::close_gracefully() {
  closing = true;
  if (goaway) {
    goaway();
  } else if (!busy) {
    error_code ignored;
    stream.socket().close(ignored);
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection,
                                       std::shared_ptr<const dav::Handler> handler, Settings settings) {
  beast::tcp_stream& stream = connection->stream;
  // Bodies, and HTTP/2's frames, go and come in place where the socket is
  // ready for them.
  zarnu_common::allow_in_place(stream);
  auto watchdog = std::make_shared<Watchdog>(stream, settings.io_timeout);
  asio::co_spawn(stream.get_executor(), Watchdog::watch(watchdog), asio::detached);
  struct FinishWatch {
    ~FinishWatch() { dog->finish(); }
    std::shared_ptr<Watchdog> dog;
  } finish_watch{watchdog};
  beast::flat_buffer buffer;
  const auto opened = co_await opening(stream, buffer, *watchdog);
  if (opened == h2c::Opening::Http2) {
    co_await serve_http2(connection, handler, settings, watchdog, beast::buffers_to_string(buffer.data()),
                         std::nullopt);
  }
  bool unread_body = false;
  while (opened == h2c::Opening::Http1 && !connection->closing) {
    connection->busy = false;
    http::request_parser<http::empty_body> header;
    // Uploads have no size limit; the handler caps what it reads whole.
    header.body_limit(boost::none);
    watchdog->start();
    auto [ec, n] = co_await http::async_read_header(stream, buffer, header, kTuple);
    watchdog->stop();
    if (connection->closing && ec) break;
    connection->busy = true;
    if (ec == http::error::header_limit) {
      auto refusal = plain(http::status::request_header_fields_too_large);
      co_await write_response(stream, *watchdog, refusal, 11, false, false);
      break;
    }
    if (ec && (ec == http::error::end_of_stream || ec == http::error::partial_message || !parse_error(ec))) break;
    if (ec) {
      auto refusal = plain(http::status::bad_request);
      co_await write_response(stream, *watchdog, refusal, 11, false, false);
      break;
    }
    http::request_parser<http::buffer_body> parser(std::move(header));
    parser.body_limit(boost::none);
    const auto& message = parser.get();
    // Framing we cannot follow ends the connection: a body under another
    // transfer coding would otherwise be read as the next request, and the
    // request itself as one without a body. Chunked must come last and
    // alone (we decode no other coding); Host comes once (HTTP/1.1) or at
    // most once (HTTP/1.0).
    const auto codings = message.count(http::field::transfer_encoding);
    if (codings > 0 &&
        !(codings == 1 && zarnu_common::ascii::iequals(
                              zarnu_common::ascii::trim_blanks(message[http::field::transfer_encoding]), "chunked"))) {
      auto refusal = plain(parser.chunked() ? http::status::not_implemented : http::status::bad_request);
      co_await write_response(stream, *watchdog, refusal, 11, false, false);
      unread_body = true;
      break;
    }
    if (!zarnu_common::loopback::host_count_allowed(message.version(), message.count(http::field::host))) {
      auto refusal = plain(http::status::bad_request);
      co_await write_response(stream, *watchdog, refusal, 11, false, false);
      unread_body = !parser.is_done();
      break;
    }
    const unsigned version = message.version();
    const bool keep_alive = message.keep_alive();
    const bool head_request = message.method() == http::verb::head;
    const bool expects_continue = version >= 11 &&
                                  zarnu_common::ascii::iequals(message[http::field::expect], "100-continue") &&
                                  !parser.is_done();

    dav::Request request;
    request.method = message.method();
    request.target = std::string(message.target());
    request.authority = std::string(message[http::field::host]);
    request.fields = static_cast<const http::fields&>(message);
    if (version == 11 && parser.is_done() && !connection->closing) {
      // Asked to go on in HTTP/2, on a request without a body (one with a
      // body is served as it came).
      if (auto payload = h2c::upgrade_settings(request.fields)) {
        // Named values: g++ 12 mishandles temporaries in a co_await
        // expression (a braced one is destroyed twice).
        const std::string switching = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
        const bool switched = co_await write_bounded(stream, *watchdog, switching);
        if (switched) {
          std::optional<Upgrade> upgrade(Upgrade{std::move(request), std::move(*payload)});
          co_await serve_http2(connection, handler, settings, watchdog, beast::buffers_to_string(buffer.data()),
                               std::move(upgrade));
        }
        break;
      }
    }
    Body body(stream, buffer, parser, *watchdog, expects_continue);
    request.body = &body;
    dav::Response response = co_await handler->handle(request);

    if (!body.done() && !response.close) {
      // The client that waits for our word gets the answer instead and
      // the connection ends; any other body is read and dropped.
      if (body.withheld() || !co_await body.drain(settings.drain_limit)) response.close = true;
    }
    unread_body = !body.done();
    const bool goes_on = keep_alive && !response.close && !connection->closing;
    const bool written = co_await write_response(stream, *watchdog, response, version, goes_on, head_request);
    if (response.stream) co_await response.stream->finish();
    if (!written || !goes_on) break;
  }
  if (unread_body) co_await linger(stream);
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

}  // namespace zarnu_webdav::server
