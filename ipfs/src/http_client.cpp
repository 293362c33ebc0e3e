#include "ipfs/src/http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <tuple>

#include "common/src/json_reader.h"
#include "common/src/random.h"
#include "common/src/ready_io.h"
#include "common/src/utf8.h"
#include "ipfs/src/node_owner.h"

namespace zarnu_ipfs::peer {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using zarnu_common::Err;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Idle connections kept for reuse. Chunk writes and fetches ahead take
// the event loops in turn, one loop per logical processor, and a loop
// reuses only a connection it made: each loop keeps a few of its own, so
// that however many loops there are, each finds its connection when its
// turn comes round, instead of one loop's returns pushing out the next
// loop's connection (a new connection per chunk, and a port in TIME_WAIT
// for each).
constexpr std::size_t kKeptPerLoop = 4;
// All loops together, a bound for a process with very many of them.
constexpr std::size_t kKeptAtMost = 64;

std::string transport_text(const boost::system::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// A failed exchange: one that the stream's deadline cut is told apart.
// Past the deadline the stream's timer has closed the socket, and what
// fails then fails by it, whatever it reports (on an executor of several
// threads the timer may close the socket before it notes the timeout, so
// that the exchange ends as aborted, or as a read of a closed socket).
Error failed(const boost::system::error_code& ec, std::optional<std::chrono::steady_clock::time_point> deadline) {
  const bool passed = deadline && std::chrono::steady_clock::now() >= *deadline;
  if (ec == beast::error::timeout || passed) {
    return Error::deadline_passed(transport_text(ec));
  }
  return Error::transport(transport_text(ec));
}

using Clock = std::chrono::steady_clock;

// When the wait for the node ends, when it was last heard from at `heard`:
// at the caller's deadline, or once it has been silent for the bound,
// whichever comes first; none when the caller set neither.
std::optional<Clock::time_point> wait_ends(const Bounds& bounds, Clock::time_point heard) {
  auto end = bounds.deadline;
  if (bounds.silence && (!end || heard + *bounds.silence < *end)) end = heard + *bounds.silence;
  return end;
}

// The addresses of the node's host, given up at `until`. The system's
// lookup of a name cannot be stopped, and the resolver waits for it even
// when it is cancelled: a lookup given up on runs on by itself, and its
// answer, when it comes, is dropped.
asio::awaitable<std::tuple<boost::system::error_code, tcp::resolver::results_type>> resolve(
    const BaseAddress& base, std::optional<Clock::time_point> until) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  const std::string port = std::to_string(base.port);
  if (!until) co_return co_await resolver.async_resolve(base.host, port, kTuple);
  using Answer = asio::experimental::concurrent_channel<void(boost::system::error_code, tcp::resolver::results_type)>;
  const auto answer = std::make_shared<Answer>(executor, 1);
  resolver.async_resolve(base.host, port,
                         [answer](const boost::system::error_code& ec, tcp::resolver::results_type found) {
                           answer->try_send(ec, std::move(found));
                         });
  asio::steady_timer timer(executor, *until);
  timer.async_wait([answer](const boost::system::error_code& ec) {
    if (!ec) answer->try_send(boost::system::error_code(beast::error::timeout), tcp::resolver::results_type());
  });
  co_return co_await answer->async_receive(kTuple);
}

std::string multipart_boundary() { return "zarnu-" + zarnu_common::random_alphanumeric(24); }

// The body of a reply is read in pieces of up to this size: a cat of a
// sealed chunk then takes a few reads, not dozens.
constexpr std::size_t kReadSize = 1024 * 1024;
// A reply that announces its length (X-Content-Length, as cat does) has
// its body reserved up front, up to this much.
constexpr std::uint64_t kReserveAtMost = 16 * 1024 * 1024;

// Reads one whole reply into `parser`, calling `hear()` before each
// receive: what the receive before it brought, or the request it answers,
// was heard from the node. Beast's own read takes at most 64 KiB per
// receive; this one hands the parser what each larger receive brought.
template <typename Hear>
asio::awaitable<boost::system::error_code> read_response(beast::tcp_stream& stream,
                                                         http::response_parser<http::string_body>& parser, Hear& hear) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  bool reserved = false;
  bool ended = false;
  while (!parser.is_done()) {
    if (buffer.size() > 0) {
      ec = {};
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
      if (parser.is_header_done() && !reserved) {
        reserved = true;
        auto& header = parser.get();
        if (auto length = header.find("X-Content-Length"); length != header.end()) {
          std::uint64_t bytes = 0;
          const auto text = length->value();
          const auto [end, parsed] = std::from_chars(text.data(), text.data() + text.size(), bytes);
          if (parsed == std::errc() && end == text.data() + text.size()) {
            header.body().reserve(static_cast<std::size_t>(std::min(bytes, kReserveAtMost)));
          }
        }
        // From here on each put takes as much of the body as it is given.
        parser.eager(true);
      }
      if (parser.is_done()) break;
      if (!ec && used > 0) continue;
    }
    if (ended) {
      // As Beast's read reports the end: nothing at all is no message.
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec;
    }
    hear();
    auto [rec, n] = co_await zarnu_common::read_some(stream, buffer.prepare(kReadSize));
    buffer.commit(n);
    if (rec == asio::error::eof) {
      ended = true;
    } else if (rec) {
      co_return rec;
    }
  }
  co_return boost::system::error_code{};
}

}  // namespace

Error Error::api(std::uint64_t code, const std::string& message) {
  return Error(fmt::format("api returned error `[{}] {}`", code, message));
}

Error Error::no_answer_within(std::chrono::milliseconds bound) {
  const auto count = bound.count();
  return deadline_passed(count % 1000 == 0 ? fmt::format("no answer within {} s", count / 1000)
                                           : fmt::format("no answer within {} ms", count));
}

std::string BaseAddress::text() const {
  return scheme + "://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/api/v0";
}

std::string form_encode(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) != 0 || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string query(const std::vector<std::pair<std::string, std::string>>& arguments) {
  std::string out;
  for (const auto& [name, value] : arguments) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += form_encode(value);
  }
  return out;
}

struct HttpClient::ConnectionPool {
  BaseAddress base;
  std::mutex lock;
  std::vector<std::unique_ptr<beast::tcp_stream>> idle;

  // Whether a kept connection was made on the loop of `executor`.
  static auto made_on(const asio::any_io_executor& executor) {
    return [&loop = asio::query(executor, asio::execution::context)](const auto& stream) {
      return &asio::query(stream->get_executor(), asio::execution::context) == &loop;
    };
  }

  // Only a connection made on the caller's event loop is taken: the loop
  // that made a socket is the one that watches it, so any other caller
  // would hand every wait of its exchange over between threads, and wait
  // for that loop whenever it is busy (or gone, with a runtime that ended).
  std::unique_ptr<beast::tcp_stream> take_idle(const asio::any_io_executor& executor) {
    std::lock_guard guard(lock);
    auto chosen = std::find_if(idle.rbegin(), idle.rend(), made_on(executor));
    if (chosen == idle.rend()) return nullptr;
    const auto at = std::next(chosen).base();
    auto stream = std::move(*at);
    idle.erase(at);
    return stream;
  }

  // A loop that keeps all it may gives up its oldest connection for the
  // newest, and so does a full pool.
  void give_back(std::unique_ptr<beast::tcp_stream> stream) {
    std::lock_guard guard(lock);
    const auto of_loop = made_on(stream->get_executor());
    if (static_cast<std::size_t>(std::count_if(idle.begin(), idle.end(), of_loop)) >= kKeptPerLoop) {
      idle.erase(std::find_if(idle.begin(), idle.end(), of_loop));
    } else if (idle.size() >= kKeptAtMost) {
      idle.erase(idle.begin());
    }
    idle.push_back(std::move(stream));
  }
};

HttpClient::HttpClient(BaseAddress base) : pool_(std::make_shared<ConnectionPool>()) { pool_->base = std::move(base); }

const BaseAddress& HttpClient::base() const { return pool_->base; }

asio::awaitable<zarnu_common::Result<std::string, Error>> HttpClient::post(std::string path_and_query,
                                                                           std::optional<Part> part, Bounds bounds,
                                                                           std::uint64_t max_body) const {
  auto shared = pool_;
  const BaseAddress& base = shared->base;
  if (base.scheme != "http") co_return Err(Error::transport("this client speaks plain HTTP only, not " + base.scheme));

  http::request<http::empty_body> request{http::verb::post, "/api/v0" + path_and_query, 11};
  request.set(http::field::host, (base.ipv6 ? "[" + base.host + "]" : base.host) + ":" + std::to_string(base.port));
  request.set(http::field::user_agent, "zarnu/0.1.0");
  // The part's bytes are sent from where they are, between the text that
  // frames them: a chunk is not copied into a body first.
  std::string opening;
  std::string closing;
  if (part) {
    const std::string boundary = multipart_boundary();
    request.set(http::field::content_type, "multipart/form-data; boundary=" + boundary);
    opening = "--" + boundary + "\r\n";
    opening += "Content-Disposition: form-data; name=\"" + part->name + "\"\r\n";
    opening += "Content-Type: application/octet-stream\r\n\r\n";
    closing = "\r\n--" + boundary + "--\r\n";
  }
  request.keep_alive(true);
  request.content_length(opening.size() + (part ? part->bytes.size() : 0) + closing.size());
  std::ostringstream header_text;
  header_text << request.base();
  const std::string header = std::move(header_text).str();
  const std::array<asio::const_buffer, 4> message{asio::buffer(header), asio::buffer(opening),
                                                  part ? asio::buffer(part->bytes) : asio::const_buffer(),
                                                  asio::buffer(closing)};

  auto executor = co_await asio::this_coro::executor;
  // A kept connection may have been closed by Kubo meanwhile: when reusing
  // one fails before any answer came, the request goes once more on a
  // fresh connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto stream = attempt == 0 ? shared->take_idle(executor) : nullptr;
    const bool reused = stream != nullptr;
    // When the node was last heard from: the start of the exchange, then
    // its taking the connection, each byte of the request it took and each
    // byte of its reply. The stream closes itself once the node has been
    // silent for the bound, or at the deadline, ending what waits on it.
    const bool bounded = bounds.deadline || bounds.silence;
    auto heard = Clock::now();
    std::optional<Clock::time_point> deadline;
    auto arm = [&] {
      deadline = wait_ends(bounds, heard);
      if (deadline) stream->expires_at(*deadline);
    };
    auto hear = [&] {
      if (!bounded) return;
      heard = Clock::now();
      arm();
    };
    if (!stream) {
      stream = std::make_unique<beast::tcp_stream>(executor);
      // The node is not heard from before it takes the connection: the
      // lookup of its name counts against the bound.
      deadline = wait_ends(bounds, heard);
      auto [rec, endpoints] = co_await resolve(base, deadline);
      if (rec) co_return Err(failed(rec, deadline));
      arm();
      auto [cec, endpoint] = co_await stream->async_connect(endpoints, kTuple);
      if (cec) co_return Err(failed(cec, deadline));
      // Not a byte to a node of another account.
      auto owned = check_node_owner(stream->socket().native_handle(), base);
      if (!owned) co_return Err(std::move(owned.error()));
      // A request is written whole and then waited for: Nagle's algorithm
      // would hold its last segment back for the peer's delayed ACK.
      boost::system::error_code nodelay_error;
      stream->socket().set_option(tcp::no_delay(true), nodelay_error);
      // Requests and replies go and come in place where the socket is
      // ready for them.
      zarnu_common::allow_in_place(*stream);
    }
    hear();
    // A node that takes the request, however slowly, is not silent.
    auto [wec, written] = co_await zarnu_common::write_whole(*stream, message, hear);
    if (wec) {
      auto error = failed(wec, deadline);
      if (reused && !error.timed_out()) continue;
      co_return Err(std::move(error));
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(max_body);
    auto rec = co_await read_response(*stream, parser, hear);
    if (rec == http::error::body_limit) {
      co_return Err(Error::client(fmt::format("api reply longer than {} bytes", max_body)));
    }
    if (rec) {
      auto error = failed(rec, deadline);
      if (reused && !parser.got_some() && !error.timed_out()) continue;
      co_return Err(std::move(error));
    }
    auto response = parser.release();
    if (deadline) stream->expires_never();
    if (response.keep_alive()) shared->give_back(std::move(stream));

    if (response.result() != http::status::ok) {
      const std::string& body = response.body();
      if (!zarnu_common::utf8::valid(body)) {
        co_return Err(Error::utf8_decoding("the error body is not UTF-8"));
      }
      auto reply = zarnu_common::json::parse(body, true);
      if (reply && reply->is_object() && reply->contains("Message") && (*reply)["Message"].is_string() &&
          reply->contains("Code") && (*reply)["Code"].is_number_unsigned() &&
          (*reply)["Code"].get<std::uint64_t>() <= 255) {
        co_return Err(Error::api((*reply)["Code"].get<std::uint64_t>(), (*reply)["Message"].get<std::string>()));
      }
      co_return Err(Error::unknown_answer(body));
    }
    // Kubo reports a failure after the 200 in the trailer.
    if (auto trailer = response.find("X-Stream-Error"); trailer != response.end()) {
      co_return Err(Error::streaming(std::string(trailer->value())));
    }
    co_return std::move(response.body());
  }
  co_return Err(Error::transport("the connection closed before an answer"));
}

}  // namespace zarnu_ipfs::peer
