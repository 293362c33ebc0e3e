#include "tools/kubo/src/http_server.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/src/console.h"
#include "common/src/loopback.h"
#include "common/src/transfer_whole.h"
#include "tools/kubo/src/api.h"
#include "tools/kubo/src/errors.h"
#include "tools/kubo/src/go_text.h"
#include "tools/kubo/src/multipart.h"
#include "tools/kubo/src/node.h"
#include "tools/kubo/src/repo.h"

namespace zarnu_kubo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ojson = nlohmann::ordered_json;
using boost::beast::iequals;
using zarnu_common::loopback::local_authority;
using zarnu_common::loopback::local_origin;

namespace {

constexpr std::string_view kApiPrefix = "/api/v0/";
// A body left unread after a reply is skipped up to this size to keep the
// connection; beyond it the connection is closed.
constexpr std::size_t kDrainLimit = 1024 * 1024;

// The client went away while we wrote: the connection is over.
struct ClientGone {};

// A connection may hold one of the few slots only while it moves: a
// request's header must be complete this long after the node starts
// waiting for it (which also ends an idle keep-alive connection), and a
// body read or a reply written may wait this long for any progress.
// Generous for any honest client on loopback.
constexpr std::chrono::seconds kHeaderDeadline{30};
constexpr std::chrono::seconds kInactivityDeadline{60};

struct Deadlines {
  std::chrono::steady_clock::duration header = kHeaderDeadline;
  std::chrono::steady_clock::duration inactivity = kInactivityDeadline;
};

// A test knob: ZARNU_TEST_IPFS_IDLE_SECONDS holding a whole number from 1
// to 29 shortens both deadlines to that many seconds, so that a test of a
// silent client does not wait the full bounds. Any other value is ignored.
Deadlines deadlines_from_environment() {
  Deadlines deadlines;
  const char* text = std::getenv("ZARNU_TEST_IPFS_IDLE_SECONDS");
  if (text == nullptr) return deadlines;
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || seconds < 1 || seconds >= kHeaderDeadline.count()) return deadlines;
  deadlines.header = deadlines.inactivity = std::chrono::seconds(seconds);
  return deadlines;
}

// A connected socket whose blocking reads and writes give up with
// timed_out at a deadline: asio's blocking calls on their own wait
// forever. Reads wait until the deadline set with read_until(), or, without
// one, for the inactivity bound on each call; writes always wait for the
// inactivity bound on each call.
class TimedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using Clock = std::chrono::steady_clock;

  TimedSocket(tcp::socket socket, Clock::duration inactivity) : socket_(std::move(socket)), inactivity_(inactivity) {
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }

  void read_until(std::optional<Clock::time_point> deadline) { read_deadline_ = deadline; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    const auto deadline = read_deadline_.value_or(Clock::now() + inactivity_);
    while (true) {
      const std::size_t n = socket_.read_some(buffers, ec);
      if (ec != asio::error::would_block || !wait(POLLIN, deadline, ec)) return n;
    }
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    const auto deadline = Clock::now() + inactivity_;
    while (true) {
      const std::size_t n = socket_.write_some(buffers, ec);
      if (ec != asio::error::would_block || !wait(POLLOUT, deadline, ec)) return n;
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Waits for the socket to be ready for `events`; false, with `ec` set,
  // once the deadline has passed or the wait fails.
  bool wait(short events, Clock::time_point deadline, beast::error_code& ec) {
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        ec = asio::error::timed_out;
        return false;
      }
      pollfd fd{socket_.native_handle(), events, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (ready > 0) {
        ec = {};
        return true;
      }
      if (ready < 0 && errno != EINTR) {
        ec = beast::error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  tcp::socket socket_;
  Clock::duration inactivity_;
  std::optional<Clock::time_point> read_deadline_;
};

std::string http_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    default: return "Internal Server Error";
  }
}

std::string head(int status, const std::vector<std::string>& fields, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& field : fields) out += field + "\r\n";
  out += "Date: " + http_date() + "\r\n";
  if (close) out += "Connection: close\r\n";
  return out;
}

std::string server_field() { return std::string("Server: kubo/") + kKuboVersion; }

void send(TimedSocket& socket, std::string_view bytes) {
  beast::error_code ec;
  asio::write(socket, asio::buffer(bytes.data(), bytes.size()), zarnu_common::transfer_whole, ec);
  if (ec) throw ClientGone{};
}

// A reply whose body is known up front.
void send_whole(TimedSocket& socket, int status, std::vector<std::string> fields, const std::string& body, bool close) {
  fields.push_back("Content-Length: " + std::to_string(body.size()));
  send(socket, head(status, fields, close) + "\r\n" + body);
}

// Refusals before a command runs: plain text, as Go's http.Error writes.
void send_text(TimedSocket& socket, int status, const std::string& message, bool close,
               std::vector<std::string> extra = {}) {
  extra.push_back("Content-Type: text/plain; charset=utf-8");
  extra.push_back("X-Content-Type-Options: nosniff");
  send_whole(socket, status, std::move(extra), message + "\n", close);
}

std::vector<std::string> command_fields(const char* content_type) {
  return {"Access-Control-Allow-Headers: X-Stream-Output, X-Chunked-Output, X-Content-Length",
          "Access-Control-Expose-Headers: X-Stream-Output, X-Chunked-Output, X-Content-Length",
          std::string("Content-Type: ") + content_type,
          server_field(),
          "Trailer: X-Stream-Error",
          "Vary: Origin"};
}

// A failed command whose reply had not begun: Kubo's JSON error.
void send_error(TimedSocket& socket, const CommandError& error, bool close) {
  const ojson body{{"Message", error.what()}, {"Code", static_cast<int>(error.code())}, {"Type", "error"}};
  send_whole(socket, error.code() == CommandError::Client ? 400 : 500, command_fields("application/json"),
             go_json(body) + "\n", close);
}

// A reply in one of Kubo's shapes, sent with chunked encoding so that a
// failure after the start can still be told in the trailer.
class HttpResponder final : public Responder {
 public:
  HttpResponder(TimedSocket& socket, bool close) : socket_(socket), close_(close) {}

  void value(const ojson& v) override {
    start("application/json", {});
    chunk(go_json(v) + "\n");
  }
  void emit(const ojson& v) override {
    if (!started_) start("application/json", {"X-Chunked-Output: 1"});
    chunk(go_json(v) + "\n");
  }
  void begin_bytes(std::uint64_t length) override {
    start("text/plain", {"X-Stream-Output: 1", "X-Content-Length: " + std::to_string(length)});
  }
  void bytes(BytesView data) override {
    chunk(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  void nothing() override {
    if (!started_) start("application/json", {"X-Chunked-Output: 1"});
  }

  bool started() const { return started_; }

  // The last chunk, with the error in the trailer when there is one.
  void finish(const std::string* error) {
    std::string last = "0\r\n";
    if (error) {
      std::string clean = *error;
      std::replace_if(
          clean.begin(), clean.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
      last += "X-Stream-Error: " + clean + "\r\n";
    }
    send(socket_, last + "\r\n");
  }

 private:
  void start(const char* type, const std::vector<std::string>& extra) {
    auto fields = command_fields(type);
    fields.insert(fields.end(), extra.begin(), extra.end());
    fields.push_back("Transfer-Encoding: chunked");
    send(socket_, head(200, fields, close_) + "\r\n");
    started_ = true;
  }
  // Written in place, without a copy of the data.
  void chunk(std::string_view data) {
    if (data.empty()) return;
    char size[32];
    const int length = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    const std::array<asio::const_buffer, 3> pieces{asio::buffer(size, static_cast<std::size_t>(length)),
                                                   asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)};
    beast::error_code ec;
    asio::write(socket_, pieces, zarnu_common::transfer_whole, ec);
    if (ec) throw ClientGone{};
  }

  TimedSocket& socket_;
  bool close_;
  bool started_ = false;
};

using Parser = http::request_parser<http::buffer_body>;

// The request body as it arrives, with the interim "100 Continue" sent
// when the client waits for it before the first read. A body of a known
// length goes from the socket straight into the reader's buffer, in reads
// as large as that buffer; a chunked one goes through the parser.
class BodySource final : public ByteSource {
 public:
  BodySource(TimedSocket& socket, beast::flat_buffer& buffer, Parser& parser, bool expects_continue)
      : socket_(socket), buffer_(buffer), parser_(parser), continue_pending_(expects_continue) {
    if (!parser_.chunked() && parser_.content_length()) left_ = *parser_.content_length();
  }

  std::size_t read_some(char* out, std::size_t size) override {
    if (continue_pending_) {
      send(socket_, "HTTP/1.1 100 Continue\r\n\r\n");
      continue_pending_ = false;
    }
    if (left_) return read_known(out, size);
    while (!parser_.is_done()) {
      parser_.get().body().data = out;
      parser_.get().body().size = size;
      beast::error_code ec;
      http::read_some(socket_, buffer_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) fail(ec);
      const std::size_t got = size - parser_.get().body().size;
      if (got > 0) return got;
    }
    return 0;
  }

  bool continue_pending() const { return continue_pending_; }
  // The whole body has been read: the next request may follow.
  bool done() const { return left_ ? *left_ == 0 : parser_.is_done(); }

 private:
  std::size_t read_known(char* out, std::size_t size) {
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, *left_));
    if (size == 0) return 0;
    std::size_t n = 0;
    if (buffer_.size() > 0) {
      // What came in with the header comes first.
      n = std::min(size, buffer_.size());
      std::memcpy(out, buffer_.data().data(), n);
      buffer_.consume(n);
    } else {
      beast::error_code ec;
      n = socket_.read_some(asio::buffer(out, size), ec);
      if (ec == asio::error::eof) ec = http::error::partial_message;
      if (ec) fail(ec);
    }
    *left_ -= n;
    return n;
  }

  [[noreturn]] static void fail(const beast::error_code& ec) {
    throw CommandError("failed to read the request body: " + ec.message());
  }

  TimedSocket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool continue_pending_;
  // The bytes of a known-length body still to come; none for a chunked one.
  std::optional<std::uint64_t> left_;
};

struct OptionMatch {
  const OptionDef* option;
  std::string given;  // the key as the request named it
};

std::string type_name(OptionType type) {
  switch (type) {
    case OptionType::Bool: return "bool";
    case OptionType::Int64: return "int64";
    case OptionType::Uint64: return "uint64";
    default: return "string";
  }
}

// Options every command takes.
const std::vector<OptionDef>& global_options() {
  static const std::vector<OptionDef> options = {{"timeout", {}, OptionType::String},
                                                 {"encoding", {"enc"}, OptionType::String},
                                                 {"stream-channels", {}, OptionType::Bool}};
  return options;
}

const OptionDef* find_option(const CommandSpec& command, const std::string& key) {
  for (const auto* list : {&command.options, &global_options()}) {
    for (const auto& option : *list) {
      if (option.name == key || std::find(option.aliases.begin(), option.aliases.end(), key) != option.aliases.end()) {
        return &option;
      }
    }
  }
  return nullptr;
}

// Typed options from the query; the 400 text on failure.
std::optional<std::string> read_options(const CommandSpec& command,
                                        const std::vector<std::pair<std::string, std::string>>& query,
                                        Request& request) {
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> given;
  for (const auto& [key, value] : query) {
    if (key == "arg") {
      request.args.push_back(value);
      continue;
    }
    const OptionDef* option = find_option(command, key);
    if (option == nullptr) continue;  // Kubo ignores what it does not know.
    given[option->name].emplace_back(key, value);
  }
  for (const auto& [name, values] : given) {
    const OptionDef* option = find_option(command, name);
    for (const auto& v : values) {
      if (v.first != values.front().first) {
        return "duplicate command options were provided: " + values.front().first + " and " + v.first;
      }
    }
    if (values.size() > 1) {
      std::string list;
      for (const auto& v : values) list += (list.empty() ? "" : " ") + v.second;
      return "expected key " + values.front().first + " to have only a single value, received [" + list + "]";
    }
    const auto& [key, value] = values.front();
    const std::string where = " (for option \"-" + key + "\")";
    const std::string type = type_name(option->type);
    if (value.empty() && option->type != OptionType::Bool && option->type != OptionType::String) {
      return "could not convert empty value to type \"" + type + "\"" + where;
    }
    const std::string bad = "could not convert value \"" + value + "\" to type \"" + type + "\"" + where;
    switch (option->type) {
      case OptionType::Bool: {
        const auto b = value.empty() ? std::optional<bool>(true) : parse_go_bool(value);
        if (!b) return bad;
        request.options.set(name, *b);
        break;
      }
      case OptionType::Int64: {
        const auto i = parse_go_int(value);
        if (!i) return bad;
        request.options.set(name, *i);
        break;
      }
      case OptionType::Uint64: {
        const auto i = parse_go_int(value);
        if (!i || *i < 0) return bad;
        request.options.set(name, static_cast<std::uint64_t>(*i));
        break;
      }
      case OptionType::String: request.options.set(name, value); break;
    }
  }
  return std::nullopt;
}

class Connection {
 public:
  Connection(tcp::socket socket, Node& node, std::uint16_t port, const Deadlines& deadlines)
      : socket_(std::move(socket), deadlines.inactivity),
        node_(node),
        port_(port),
        header_deadline_(deadlines.header) {}

  void serve() {
    try {
      while (serve_one()) {
      }
    } catch (const ClientGone&) {
    } catch (const std::exception&) {
      // Whatever else ends a request here (memory running out while one is
      // read) ends its connection, not the node: on this thread it would
      // terminate the process.
    }
    beast::error_code ignored;
    socket_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

 private:
  // One request; false when the connection ends.
  bool serve_one() {
    Parser parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);
    beast::error_code ec;
    socket_.read_until(std::chrono::steady_clock::now() + header_deadline_);
    http::read_header(socket_, buffer_, parser, ec);
    socket_.read_until(std::nullopt);
    if (ec) {
      if (ec == http::error::header_limit) send_text(socket_, 431, "431 Request Header Fields Too Large", true);
      return false;
    }
    const auto& header = parser.get();
    const bool body_done = parser.is_done();
    // Until the body is read, a reply must close the connection.
    const bool keep_alive = header.keep_alive();
    const bool close_early = !keep_alive || !body_done;

    const std::string_view target(header.target().data(), header.target().size());
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);

    if (path.rfind(kApiPrefix, 0) != 0) {
      send_text(socket_, 404, "404 page not found", close_early);
      return !close_early;
    }
    const auto field = [&](http::field f) -> std::optional<std::string_view> {
      const auto it = header.find(f);
      if (it == header.end()) return std::nullopt;
      return std::string_view(it->value().data(), it->value().size());
    };
    const auto host = field(http::field::host);
    const auto origin = field(http::field::origin);
    const auto referer = field(http::field::referer);
    const std::string user_agent(field(http::field::user_agent).value_or(""));
    const bool forbidden = (host && !local_authority(*host, port_)) || (origin && !local_origin(*origin, port_)) ||
                           (referer && !local_origin(*referer, port_)) ||
                           (!origin && !referer && user_agent.rfind("Mozilla", 0) == 0 &&
                            user_agent.find("Electron") == std::string::npos);
    if (forbidden) {
      send_text(socket_, 403, "403 - Forbidden", close_early);
      return !close_early;
    }
    if (header.method() == http::verb::options) {
      send_whole(socket_, 204, {"Allow: OPTIONS, POST"}, "", close_early);
      return !close_early;
    }
    if (header.method() != http::verb::post) {
      send_text(socket_, 405, "405 - Method Not Allowed", close_early, {"Allow: OPTIONS, POST"});
      return !close_early;
    }
    if (user_agent.find("/kubo/") != std::string::npos || user_agent.find("/go-ipfs/") != std::string::npos) {
      const std::string ours = std::string("/kubo/") + kKuboVersion + "/";
      if (user_agent != ours) {
        send_text(socket_, 400, "api version mismatch (" + ours + " != " + user_agent + ")", close_early);
        return !close_early;
      }
    }

    // The command: the longest known path; one segment more is an argument.
    std::string name(path.substr(kApiPrefix.size()));
    while (!name.empty() && name.back() == '/') name.pop_back();
    std::optional<std::string> path_arg;
    const CommandSpec* command = find_command(name);
    if (command == nullptr) {
      const auto slash = name.rfind('/');
      if (slash != std::string::npos) {
        command = find_command(name.substr(0, slash));
        if (command != nullptr) path_arg = name.substr(slash + 1);
      }
    }
    if (command == nullptr) {
      send_text(socket_, 404, "404 page not found", close_early);
      return !close_early;
    }

    Request request;
    if (path_arg) request.args.push_back(*path_arg);
    if (auto refusal = read_options(*command, parse_query(query), request)) {
      send_text(socket_, 400, *refusal, close_early);
      return !close_early;
    }
    if (command->arg_required && request.args.empty()) {
      send_text(socket_, 400, "argument \"" + command->arg + "\" is required", close_early);
      return !close_early;
    }
    std::optional<std::string> boundary;
    if (!command->file_arg.empty()) {
      boundary = multipart_boundary(field(http::field::content_type).value_or(""));
      if (!boundary) {
        send_text(socket_, 400, "file argument '" + command->file_arg + "' is required", close_early);
        return !close_early;
      }
    }

    const auto expect = field(http::field::expect);
    BodySource body(socket_, buffer_, parser, expect && iequals(*expect, "100-continue"));
    std::optional<MultipartReader> files;
    if (boundary) {
      files.emplace(body, *boundary);
      request.files = &*files;
    }
    // Whether the body will have been read by the end is known only then;
    // a streaming reply that starts before must assume it will not.
    const bool announce_close = !keep_alive || (!body_done && command->file_arg.empty());
    HttpResponder out(socket_, announce_close);
    try {
      command->run(node_, request, out);
      if (!out.started()) out.nothing();
      out.finish(nullptr);
    } catch (const CommandError& error) {
      if (out.started()) {
        const std::string message = error.what();
        out.finish(&message);
      } else {
        send_error(socket_, error, !keep_alive || !drain(body, parser));
        return keep_alive && body.done();
      }
    } catch (const ClientGone&) {
      throw;
    } catch (const std::exception& e) {
      const std::string message = e.what();
      if (out.started()) {
        out.finish(&message);
      } else {
        send_error(socket_, CommandError(message), !keep_alive || !drain(body, parser));
        return keep_alive && body.done();
      }
    }
    if (announce_close) return false;
    return drain(body, parser);
  }

  // Reads what is left of the body so the connection can serve the next
  // request; false when that is not worth it (too much, or the client
  // still waits for "100 Continue").
  bool drain(BodySource& body, Parser& parser) {
    if (body.done()) return true;
    if (body.continue_pending()) return false;
    if (parser.content_length() && *parser.content_length() > kDrainLimit) return false;
    char scratch[16 * 1024];
    std::size_t total = 0;
    try {
      while (std::size_t n = body.read_some(scratch, sizeof scratch)) {
        total += n;
        if (total > kDrainLimit) return false;
      }
    } catch (const CommandError&) {
      return false;
    }
    return body.done();
  }

  static const CommandSpec* find_command(const std::string& name) {
    for (const auto& command : command_table()) {
      if (command.path == name) return &command;
    }
    return nullptr;
  }

  TimedSocket socket_;
  Node& node_;
  std::uint16_t port_;
  std::chrono::steady_clock::duration header_deadline_;
  beast::flat_buffer buffer_;
};

// Go writes system error texts in lower case ("address already in use").
std::string go_error_text(const boost::system::error_code& code) {
  std::string text = code.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  // A '+' is a space; an escaped one ("%2B") stays a '+'.
  const auto decode = [](std::string_view text) {
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return percent_decode(spaced);
  };
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start < query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      out.emplace_back(decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}

struct ApiServer::Listener {
  explicit Listener(asio::io_context& context) : acceptor(context) {}
  tcp::acceptor acceptor;
};

ApiServer::ApiServer(Node& node, const std::vector<libp2p::Multiaddr>& addresses) : node_(node) {
  for (const auto& address : addresses) {
    const auto* ip4 = address.find(libp2p::Protocol::Ip4);
    const auto* ip6 = address.find(libp2p::Protocol::Ip6);
    const auto* tcp_part = address.find(libp2p::Protocol::Tcp);
    const std::string shown = address.to_string();
    if ((ip4 == nullptr && ip6 == nullptr) || tcp_part == nullptr) {
      throw RepoError("serveHTTPApi: manet.Listen(" + shown + ") failed: only /ip4 and /ip6 TCP addresses are served");
    }
    asio::ip::address ip;
    if (ip4 != nullptr) {
      std::array<unsigned char, 4> bytes{};
      std::copy(ip4->value().begin(), ip4->value().end(), bytes.begin());
      ip = asio::ip::address_v4(bytes);
      if (ip.is_unspecified()) ip = asio::ip::address_v4::loopback();
    } else {
      std::array<unsigned char, 16> bytes{};
      std::copy(ip6->value().begin(), ip6->value().end(), bytes.begin());
      ip = asio::ip::address_v6(bytes);
      if (ip.is_unspecified()) ip = asio::ip::address_v6::loopback();
    }
    if (!ip.is_loopback()) {
      throw RepoError("serveHTTPApi: manet.Listen(" + shown + ") failed: this node serves its API on loopback only");
    }
    const std::uint16_t port = *tcp_part->port();
    const auto failed = [&](const asio::ip::address& at, const boost::system::error_code& code) {
      return RepoError("serveHTTPApi: manet.Listen(" + shown + ") failed: listen tcp " +
                       (at.is_v4() ? at.to_string() : "[" + at.to_string() + "]") + ":" + std::to_string(port) +
                       ": bind: " + go_error_text(code));
    };
    auto listener = std::make_shared<Listener>(context_);
    if (ip == asio::ip::address_v4::loopback()) {
      // 127.0.0.1 is what `localhost` names, and a client may try ::1
      // first: [::1] is held at the same port too, so that no other
      // account's server there takes the user's blocks and names.
      auto companion = std::make_shared<Listener>(context_);
      auto listening = zarnu_common::loopback::listen_on_both(listener->acceptor, companion->acceptor, port,
                                                              asio::socket_base::max_listen_connections);
      if (!listening) throw failed(listening.error().address, listening.error().code);
      if (companion->acceptor.is_open()) listeners_.push_back(std::move(companion));
    } else {
      try {
        const tcp::endpoint endpoint(ip, port);
        listener->acceptor.open(endpoint.protocol());
        listener->acceptor.set_option(tcp::acceptor::reuse_address(true));
        listener->acceptor.bind(endpoint);
        listener->acceptor.listen(asio::socket_base::max_listen_connections);
      } catch (const boost::system::system_error& e) {
        throw failed(ip, e.code());
      }
    }
    const auto bound = listener->acceptor.local_endpoint();
    listening_.push_back((ip.is_v4() ? "/ip4/" : "/ip6/") + ip.to_string() + "/tcp/" + std::to_string(bound.port()));
    listeners_.push_back(std::move(listener));
  }
}

void ApiServer::start() {
  auto active = std::make_shared<std::atomic<std::size_t>>(0);
  const Deadlines deadlines = deadlines_from_environment();
  for (const auto& listener : listeners_) {
    std::thread([listener, active, deadlines, &node = node_, &refusals = refusals_] {
      const std::uint16_t port = listener->acceptor.local_endpoint().port();
      while (true) {
        beast::error_code ec;
        tcp::socket socket = listener->acceptor.accept(ec);
        if (ec) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        // The API holds the user's blocks and MFS files: another account's
        // program is answered 403 before a byte of its request is read.
        if (auto refused = zarnu_common::loopback::refuse_other_users(socket.native_handle(), "RPC API")) {
          if (auto line = refusals.shown(std::move(*refused))) zarnu_common::console::write_raw(*line + "\n");
          continue;  // the socket closes here
        }
        if (active->load() >= kMaxConnections) continue;  // the socket closes here
        // Like Go's net package, which Kubo's server runs on: replies written
        // in pieces (a header, then the end of an empty chunked body) must not
        // wait for the client's delayed ACK.
        socket.set_option(tcp::no_delay(true), ec);
        ++*active;
        try {
          std::thread([socket = std::move(socket), active, deadlines, &node, port]() mutable {
            Connection(std::move(socket), node, port, deadlines).serve();
            --*active;
          }).detach();
        } catch (const std::exception&) {
          // Out of threads or memory: this connection is refused (its socket
          // closed with the thread's arguments) and the node lives on; the
          // pause gives other connections time to end.
          --*active;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    }).detach();
  }
}

}  // namespace zarnu_kubo
