// The JSON-RPC interface in process: a real server on a free port with
// test commands registered, driven over HTTP and WebSocket.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/src/params.h"
#include "common/src/runtime.h"
#include "daemon/src/daemon.h"
#include "daemon/src/daemon_rpc.h"
#include "daemon/src/rpc_server.h"
#include "tests/support/raw_http.h"

namespace zarnu::daemon {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace zarnu_common::commands;
using namespace std::chrono_literals;

// The result of the test commands that succeed. A client sees value() under tag_name(), as in
// {"TextOutput":"/a"}, while debug() is the form found in the console's Output line.
class TextOutput final : public OutputRecord<TextOutput> {
 public:
  explicit TextOutput(std::string text) : text_(std::move(text)) {}
  std::string debug() const override { return "TextOutput(" + zarnu_common::debug::quoted(text_) + ")"; }
  nlohmann::json value() const override { return text_; }
  std::string_view tag_name() const override { return "TextOutput"; }

 private:
  std::string text_;
};

// Shared by the test commands and the test body.
struct Probe {
  // Atomic, as are its neighbours: commands change them on runtime threads while the test body
  // polls them.
  std::atomic<int> running{0};
  std::atomic<int> peak{0};  // the most runs seen at once
  // Runs of Slow that ended by an exception instead of a return.
  std::atomic<int> cancelled{0};
};

// Answers with the path of its FilesLs record.
class Echo final : public Command {
 public:
  // An empty answer means "echo the path". A fixed text marks a registration, so a test can tell
  // which of two commands with the same name replied.
  explicit Echo(std::string answer = "") : answer_(std::move(answer)) {}
  std::string_view name() const override { return "test_echo"; }
  asio::awaitable<CommandResult> execute(const Param* param) const override {
    const auto* ls = param_as<zarnu_common::params::FilesLs>(param);
    // A readable record of another type gives null here. That is a failure of the command, sent as
    // a result with "Failure", not a JSON-RPC error.
    if (ls == nullptr) co_return zarnu_common::Err(Error::unexpected_param());
    co_return std::make_unique<TextOutput>(answer_.empty() ? ls->path : answer_);
  }

 private:
  std::string answer_;
};

// Fails with a text that holds quotes and a line break, so the tests see it escaped both in the
// JSON answer and in the single console line.
class Fail final : public Command {
 public:
  std::string_view name() const override { return "test_fail"; }
  asio::awaitable<CommandResult> execute(const Param*) const override {
    co_return zarnu_common::Err(Error::message("[E99999] \"quoted\"\nsecond line"));
  }
};

// Throws what an `||` of two waits throws when both fail: a cancellation
// of both, or two faults.
class ThrowBoth final : public Command {
 public:
  explicit ThrowBoth(bool cancelled) : cancelled_(cancelled) {}
  std::string_view name() const override { return cancelled_ ? "test_both_cancelled" : "test_both_failed"; }
  asio::awaitable<CommandResult> execute(const Param*) const override {
    // multiple_exceptions carries the first exception it is given, so that one decides whether the
    // pair counts as a cancellation or as a fault.
    if (cancelled_)
      throw asio::multiple_exceptions(
          std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
    throw asio::multiple_exceptions(std::make_exception_ptr(std::runtime_error("the first wait failed")));
    // Never reached, but it makes this function a coroutine. Without it the throw would leave the
    // plain call to execute() instead of surfacing where the result is awaited.
    co_return nullptr;
  }

 private:
  bool cancelled_;
};

// Tells whether a param reached it. Its table entry has false, so the answer stays "no param" even
// when the client sends one.
class Quick final : public Command {
 public:
  std::string_view name() const override { return "test_quick"; }
  asio::awaitable<CommandResult> execute(const Param* param) const override {
    co_return std::make_unique<TextOutput>(param == nullptr ? "no param" : "a param");
  }
};

// Outlasts the test server's request timeout.
class Sleep final : public Command {
 public:
  std::string_view name() const override { return "test_sleep"; }
  asio::awaitable<CommandResult> execute(const Param*) const override {
    // 1500 ms against the fixture's timeout of 600 ms: were calls timed like reads and writes,
    // this one would be cut.
    asio::steady_timer timer(co_await asio::this_coro::executor, 1500ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::make_unique<TextOutput>("slept");
  }
};

class Big final : public Command {
 public:
  std::string_view name() const override { return "test_big"; }
  asio::awaitable<CommandResult> execute(const Param*) const override {
    // The text alone is 10,485,760 bytes, exactly the default bound, so the quotes and JSON around
    // it push the answer over.
    co_return std::make_unique<TextOutput>(std::string(10 * 1024 * 1024, 'x'));
  }
};

// Waits until a second run is under way (or 10 s pass): it answers
// "together" only when two runs overlapped. With `hold`, it then waits
// for ever, until cancelled.
class Slow final : public Command {
 public:
  Slow(Probe& probe, bool hold) : probe_(probe), hold_(hold) {}
  std::string_view name() const override { return hold_ ? "test_hold" : "test_slow"; }
  asio::awaitable<CommandResult> execute(const Param*) const override {
    // Counts a run for as long as the coroutine's frame lives. The destructor also runs when a
    // cancelled wait throws, so running falls however the run ends.
    struct Running {
      explicit Running(Probe& p) : probe(p) {
        const int now = ++probe.running;
        int seen = probe.peak.load();
        // Raises peak to now unless it is already as high. A failed exchange reloads seen: with
        // now 2 and seen 1, another run storing 3 makes seen 3 and the loop ends without lowering
        // the peak.
        while (now > seen && !probe.peak.compare_exchange_weak(seen, now)) {
        }
      }
      ~Running() {
        --probe.running;
        // A normal return destroys the guard with no exception in flight; a cancelled wait throws
        // through the frame, and that tells the two apart.
        if (std::uncaught_exceptions() > 0) ++probe.cancelled;
      }
      Probe& probe;
    } running(probe_);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool together = false;
    for (int i = 0; i < 1000 && !together; ++i) {
      // Reads peak, not running: peak never falls, so a run still answers "together" when the
      // other one has already finished.
      together = probe_.peak.load() >= 2;
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Left only by an exception from the wait, so a held call never reaches its answer.
    while (hold_) {
      timer.expires_after(1h);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return std::make_unique<TextOutput>(together ? "together" : "alone");
  }

 private:
  Probe& probe_;
  bool hold_;
};

// The flag says whether the method reads a param. With true, absent or unreadable params are
// refused before the command runs; with false, whatever the client sent is ignored and the command
// gets null.
constexpr MethodEntry kMethods[] = {
    {"test_echo", true},         {"test_fail", true},   {"test_big", false},   {"test_slow", false},
    {"test_hold", false},        {"test_quick", false}, {"test_sleep", false}, {"test_both_cancelled", false},
    {"test_both_failed", false}, {"files_ls", true},  // not registered: no method
};

// Each test gets a fresh server, port and Probe, so peak and the counters start from 0. The client
// side uses blocking calls on the test's own threads, while the server works on the fixture's
// runtime.
class RpcInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    // A coroutine because adding commands and building the RPC service must be awaited. It
    // captures by reference, which holds because SetUp blocks on it below, while the lambda and
    // the fixture are alive.
    auto start = [&]() -> asio::awaitable<void> {
      Commands commands;
      co_await commands.add(std::make_unique<Echo>("first registration"));
      co_await commands.add(std::make_unique<Echo>());  // replaces the first
      co_await commands.add(std::make_unique<Fail>());
      co_await commands.add(std::make_unique<ThrowBoth>(true));
      co_await commands.add(std::make_unique<ThrowBoth>(false));
      co_await commands.add(std::make_unique<Big>());
      co_await commands.add(std::make_unique<Quick>());
      co_await commands.add(std::make_unique<Sleep>());
      co_await commands.add(std::make_unique<Slow>(probe_, false));
      co_await commands.add(std::make_unique<Slow>(probe_, true));
      rpc::ServerSettings settings;
      // Short, so that the test of a silent client ends soon, but it must stay below the 1500 ms
      // of Sleep for that check to mean anything.
      settings.request_timeout = std::chrono::milliseconds(600);
      // Port 0 lets the system choose a free one, so test runs side by side do not collide;
      // local_port() tells which it was.
      auto server = rpc::RpcServer::bind(runtime_.executor(), 0, settings);
      // EXPECT, not ASSERT: a failing ASSERT expands to a plain return, which a coroutine may not
      // contain.
      EXPECT_TRUE(server.ok());
      server_ = std::move(*server);
      server_->start(co_await into_rpc(Daemon(std::move(commands), 0), kMethods));
    };
    asio::co_spawn(runtime_.executor(), start(), asio::use_future).get();
    port_ = server_->local_port();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Opens a new connection for each request, so one that the server refuses and closes cannot
  // disturb the next. The context is never run, as all the calls on the stream are synchronous.
  http::response<http::string_body> post(const std::string& body, std::map<std::string, std::string> headers = {}) {
    asio::io_context context;
    beast::tcp_stream stream(context);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    http::request<http::string_body> request{http::verb::post, "/", 11};
    request.set(http::field::host, host());
    request.set(http::field::content_type, "application/json");
    // set() replaces a field of the same name, so a test can put its own Host in place of the
    // default one above.
    for (const auto& [k, v] : headers) request.set(k, v);
    request.body() = body;
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Beast's default limit for a response is 8 MB, below the server's own bound. The higher limit
    // lets an overlong answer show up as a wrong body instead of a client error.
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream, buffer, parser);
    return parser.release();
  }

  std::string call(const std::string& method, const std::string& params) {
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"";
    // params is JSON text and goes in unchanged. An empty string leaves the member out, which lets
    // the table tell absent params from "null".
    if (!params.empty()) body += ",\"params\":" + params;
    return post(body + "}").body();
  }

  // Declared first and so destroyed last: the server goes while the threads that serve it still
  // exist.
  zarnu_common::Runtime runtime_{2};
  Probe probe_;
  std::unique_ptr<rpc::RpcServer> server_;
  std::uint16_t port_ = 0;
};

// The id is fixed at 1 to match what call() sends; value is JSON text, not a string to be quoted.
std::string result(const std::string& value) { return R"({"jsonrpc":"2.0","result":)" + value + R"(,"id":1})"; }
std::string invalid(const std::string& data) {
  // dump() quotes and escapes the text, so the table can write expected messages as they read,
  // with their own quotes.
  return R"({"jsonrpc":"2.0","error":{"code":-32602,"data":)" + nlohmann::json(data).dump() +
         R"(,"message":"Invalid params"},"id":1})";
}

TEST_F(RpcInterface, ParamsTable) {
  const std::string ls = R"({"FilesLs":{"path":"/a"}})";
  struct Case {
    const char* name;
    std::string method, params, answer;
  };
  // Columns in the messages count from the start of the params text, not of the request. For
  // "param twice", 9 characters open the object, ls has 25, the comma and the second name 8, so
  // column 43 is the colon after that name. The first two rows also show that surplus members and
  // elements are ignored.
  const Case cases[] = {
      {"by name", "test_echo", R"({"param":)" + ls + R"(,"x":{"y":[1]}})", result(R"({"TextOutput":"/a"})")},
      {"by position", "test_echo", "[" + ls + ",42]", result(R"({"TextOutput":"/a"})")},
      {"array form", "test_echo", R"([{"FilesLs":["/b"]}])", result(R"({"TextOutput":"/b"})")},
      {"absent", "test_echo", "", invalid("No more params")},
      {"null", "test_echo", "null", invalid("No more params")},
      {"empty array", "test_echo", "[]", invalid("No more params")},
      {"blank array", "test_echo", "[ ]", invalid("expected value at line 1 column 3")},
      {"scalar string", "test_echo", R"("abc")",
       invalid(R"(Invalid params. Expected one of '[', ']' or ',' but found "\"abc\"")")},
      {"scalar number", "test_echo", "5", invalid(R"(Invalid params. Expected one of '[', ']' or ',' but found "5")")},
      {"no param member", "test_echo", "{}", invalid("missing field `param` at line 1 column 2")},
      {"param twice", "test_echo", R"({"param":)" + ls + R"(,"param":)" + ls + "}",
       invalid("duplicate field `param` at line 1 column 43")},
      {"nested param object", "test_echo", R"([{"param":)" + ls + "}]",
       invalid("unknown variant `param`, expected one of `FilesAdd`, `FilesCp`, `FilesDiff`, `FilesGet`, `FilesLs`, "
               "`FilesMkdir`, `FilesMv`, `FilesPull`, `FilesPush`, `FilesRm`, `FilesStat`, `FilesVersionLs`, "
               "`InviteCreate`, `PassAccept`, `PassCreate`, `PassJoin`, `PassLs`, `PassReject`, `ShareCreate` at line "
               "1 column 10")},
      {"record of another type", "test_echo", R"({"param":{"FilesRm":{"path":"/"}}})",
       result(R"({"Failure":"[E00001] unexpected param"})")},
      {"missing member", "test_echo", R"({"param":{"FilesLs":{}}})",
       invalid("missing field `path` at line 1 column 22")},
      {"failing command", "test_fail", "[" + ls + "]", result(R"({"Failure":"[E99999] \"quoted\"\nsecond line"})")},
      {"parameterless ignores params", "test_quick", R"({"param":{"FilesLs":["/"]}})",
       result(R"({"TextOutput":"no param"})")},
      {"parameterless with a scalar", "test_quick", "5", result(R"({"TextOutput":"no param"})")},
      {"parameterless with null", "test_quick", "null", result(R"({"TextOutput":"no param"})")},
      {"unregistered command", "files_ls", "[" + ls + "]",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})"},
      {"too big", "test_big", "",
       R"({"jsonrpc":"2.0","error":{"code":-32008,"data":"Exceeded max limit of 10485760","message":"Response is too big"},"id":1})"},
  };
  // All rows share one server, so a refused call must leave it able to answer the next.
  for (const auto& c : cases) EXPECT_EQ(call(c.method, c.params), c.answer) << c.name;
}

TEST_F(RpcInterface, TwoConsoleLinesPerCallAndNoneForUnreadableParams) {
  ::testing::internal::CaptureStdout();
  call("test_echo", R"({"param":{"FilesLs":{"path":"/"}}})");
  call("test_fail", R"({"param":{"FilesLs":{"path":"/"}}})");
  // The params are refused before the command starts, so neither a Param nor an Output line may
  // appear for this call.
  call("test_echo", "[]");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The server runs in this process, so its console lines land in the capture. The calls are made
  // one after another, which fixes the order of the lines.
  EXPECT_EQ(out,
            "Daemon | Command: test_echo   Param: Some(FilesLs { path: \"/\" })\n"
            "Daemon | Command: test_echo   Output: TextOutput(\"/\")\n"
            "Daemon | Command: test_fail   Param: Some(FilesLs { path: \"/\" })\n"
            "Daemon | Command: test_fail   Output: Failure(\"[E99999] \\\"quoted\\\"\\nsecond line\")\n");
}

TEST_F(RpcInterface, BatchesAndNotifications) {
  auto batch = post(R"([{"jsonrpc":"2.0","id":1,"method":"test_echo","params":[{"FilesLs":["/x"]}]},
                        {"jsonrpc":"2.0","method":"test_echo","params":[{"FilesLs":["/quiet"]}]},
                        {"jsonrpc":"2.0","id":2,"method":"nope"}])");
  // The notification in the middle leaves no gap or null behind: the two answers stand next to
  // each other, in request order.
  EXPECT_EQ(batch.body(), R"([{"jsonrpc":"2.0","result":{"TextOutput":"/x"},"id":1},)"
                          R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":2}])");
  ::testing::internal::CaptureStdout();
  auto notification = post(R"({"jsonrpc":"2.0","method":"test_echo","params":[{"FilesLs":["/n"]}]})");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // With nothing to answer, HTTP still needs a response: 204 with no body.
  EXPECT_EQ(notification.result(), http::status::no_content);
  EXPECT_NE(out.find("Output: TextOutput(\"/n\")"), std::string::npos) << "a notification still runs its command";
}

TEST_F(RpcInterface, OversizeBodyIsRefused) {
  // The announced length alone is refused, before any of the body is read.
  asio::io_context context;
  beast::tcp_stream stream(context);
  stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
  // One byte more than the default bound of 10,485,760. No body follows, so a server that waited
  // for it would not answer with 413.
  const std::string head =
      "POST / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: application/json\r\nContent-Length: 10485761\r\n\r\n";
  asio::write(stream, asio::buffer(head));
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  EXPECT_EQ(response.result(), http::status::payload_too_large);
}

TEST_F(RpcInterface, TwoSlowCommandsRunAtTheSameTime) {
  // call() blocks, so each needs its own thread. Were the calls served one by one, the first would
  // wait its 10 seconds and answer "alone".
  auto first = std::async(std::launch::async, [&] { return call("test_slow", ""); });
  auto second = std::async(std::launch::async, [&] { return call("test_slow", ""); });
  EXPECT_EQ(first.get(), result(R"({"TextOutput":"together"})"));
  EXPECT_EQ(second.get(), result(R"({"TextOutput":"together"})"));
}

TEST_F(RpcInterface, ACallWhoseClientHangsUpIsAbandoned) {
  // The watch for a hang-up outlives a call: the held call may be the
  // connection's first or follow quick ones.
  for (int earlier : {0, 1, 3}) {
    SCOPED_TRACE(::testing::Message() << earlier << " earlier calls");
    // The fixture lives through all three rounds, so the count of the last round has to go.
    probe_.cancelled = 0;
    ::testing::internal::CaptureStdout();
    {
      asio::io_context context;
      beast::tcp_stream stream(context);
      stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
      // Only writes, leaving the answer to the caller: test_hold never gives one, and the quick
      // calls must share this connection with it.
      auto send = [&](const std::string& method) {
        http::request<http::string_body> request{http::verb::post, "/", 11};
        request.set(http::field::host, host());
        request.set(http::field::content_type, "application/json");
        request.body() = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"("})";
        request.prepare_payload();
        http::write(stream, request);
      };
      // Kept across the reads, since a read may take in bytes beyond the response it returns.
      beast::flat_buffer buffer;
      for (int i = 0; i < earlier; ++i) {
        send("test_quick");
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        ASSERT_EQ(response.body(), result(R"({"TextOutput":"no param"})"));
      }
      send("test_hold");
      // Waits up to 5 seconds for the command to start. Closing earlier could end the connection
      // before there is a call to abandon.
      for (int i = 0; i < 500 && probe_.running.load() == 0; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(probe_.running.load(), 1);
    }  // the connection closes here
    // The hang-up is noticed on the server's threads, so the test polls for its effect, again for
    // up to 5 seconds.
    for (int i = 0; i < 500 && probe_.cancelled.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(probe_.cancelled.load(), 1);
    EXPECT_NE(out.find("Command: test_hold   Param: None"), std::string::npos);
    // A Param line without an Output line is the console's trace of an abandoned call.
    EXPECT_EQ(out.find("Command: test_hold   Output:"), std::string::npos) << out;
    // The next round asserts that exactly one call is running, so this one must be gone first.
    for (int i = 0; i < 500 && probe_.running.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  }
}

TEST_F(RpcInterface, AClientThatSendsNothingLosesItsConnection) {
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
  asio::write(socket, asio::buffer(std::string("POST / HTTP/1.1\r\nHost: ")));  // and then nothing
  char byte;
  boost::system::error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);  // blocks until the server closes
  // eof is an orderly close by the server, here after the request timeout of 600 ms with the
  // header still unfinished.
  EXPECT_EQ(ec, asio::error::eof);
  // A call that runs longer than the timeout is not cut: only reads and
  // writes are timed.
  EXPECT_EQ(call("test_sleep", ""), result(R"({"TextOutput":"slept"})"));
}

TEST_F(RpcInterface, WebSocketCallsAndOrigins) {
  auto handshake = [&](std::optional<std::string> origin, std::string host_name) {
    asio::io_context context;
    websocket::stream<tcp::socket> ws(context);
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    // A decorator is the way to add a header to Beast's handshake request; without an origin the
    // field is left out, as programs other than browsers do.
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
      if (origin) request.set(http::field::origin, *origin);
    }));
    boost::system::error_code ec;
    ws.handshake(host_name, "/", ec);
    if (ec) return std::string("refused");
    ws.write(asio::buffer(
        std::string(R"({"jsonrpc":"2.0","id":7,"method":"test_echo","params":{"param":{"FilesLs":{"path":"/ws"}}}})")));
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  };
  const std::string answer = R"({"jsonrpc":"2.0","result":{"TextOutput":"/ws"},"id":7})";
  // No Origin at all is accepted, and so is one that names the server itself, by address or as
  // localhost, with its port.
  EXPECT_EQ(handshake(std::nullopt, host()), answer);
  EXPECT_EQ(handshake("http://" + host(), host()), answer);
  EXPECT_EQ(handshake("http://localhost:" + std::to_string(port_), "localhost:" + std::to_string(port_)), answer);
  EXPECT_EQ(handshake("http://evil.example", host()), "refused");
  // A page of another server on this machine (port 80) is another origin.
  EXPECT_EQ(handshake("http://localhost", host()), "refused");
  // Browsers send the word null as the Origin of pages without one of their own, such as sandboxed
  // frames; it counts as foreign.
  EXPECT_EQ(handshake("null", host()), "refused");
  EXPECT_EQ(handshake(std::nullopt, "evil.example:" + std::to_string(port_)), "refused");
  // The right address with another port is refused too: Host must name this server's port.
  EXPECT_EQ(handshake(std::nullopt, "127.0.0.1:1"), "refused");
}

// A client that sends calls without end, and reads no answer, has a
// bounded number of them running; when it goes, they are cancelled.
TEST_F(RpcInterface, AWebSocketRunsBoundedCallsAtOnce) {
  probe_.cancelled = 0;
  // Taken from the defaults, which SetUp leaves as they are for this setting: 16.
  const int bound = static_cast<int>(rpc::ServerSettings{}.calls_per_connection);
  {
    asio::io_context context;
    websocket::stream<tcp::socket> ws(context);
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    ws.handshake(host(), "/");
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"test_hold"})";
    // 64 calls, four times the bound. Together they are under 4 KB and fit in the socket buffers,
    // so these writes return even after the server has stopped taking calls.
    for (int i = 0; i < 4 * bound; ++i) ws.write(asio::buffer(call));
    for (int i = 0; i < 500 && probe_.running.load() < bound; ++i) std::this_thread::sleep_for(10ms);
    // Reaching the bound is not enough: this pause gives a seventeenth call time to start if
    // nothing held it back.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(probe_.running.load(), bound);
    // peak also catches an excess run that began and ended between two looks at running.
    EXPECT_EQ(probe_.peak.load(), bound);
  }  // the connection closes here
  for (int i = 0; i < 500 && probe_.running.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(probe_.running.load(), 0);
  EXPECT_EQ(probe_.cancelled.load(), bound);
}

TEST_F(RpcInterface, ForeignHostAndOriginOverHttp) {
  // The body is no valid call, but the answer is 403: headers are judged before the message is.
  EXPECT_EQ(post("{}", {{"Host", "evil.example"}}).result(), http::status::forbidden);
  EXPECT_EQ(post("{}", {{"Origin", "https://evil.example"}}).result(), http::status::forbidden);
  auto refused = post("{}", {{"Host", "attacker.test:" + std::to_string(port_)}});
  EXPECT_EQ(refused.body(), "Host not allowed\n");
  // A refusal must not carry a CORS permission either, or a foreign page could read it.
  EXPECT_EQ(refused.find(http::field::access_control_allow_origin), refused.end());
  // Sent over IPv4 with the IPv6 loopback as Host: the name is checked on its own, not against the
  // address the client connected to.
  EXPECT_EQ(
      post(R"({"jsonrpc":"2.0","id":1,"method":"test_quick"})", {{"Host", "[::1]:" + std::to_string(port_)}}).result(),
      http::status::ok);
}

// Two waits that failed together tell what the first one met: both
// cancelled is a cancellation, which answers nobody and writes no second
// line, as one cancelled wait does; two faults answer with the first one's.
TEST_F(RpcInterface, TwoWaitsThatFailTogetherTellWhatTheFirstMet) {
  ::testing::internal::CaptureStdout();
  const auto failed = call("test_both_failed", "");
  // A cancelled call gets no response at all, which Beast's read would report by throwing; the raw
  // client lets the test look at that outcome.
  zarnu::testing::RawHttp raw(port_);
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"test_both_cancelled"})";
  ASSERT_TRUE(raw.send(raw.request("POST", "/", "Content-Type: application/json\r\n", body.size(), body)));
  const auto cancelled = raw.response();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(failed, result(R"({"Failure":"the first wait failed"})"));
  // Status 0 means that no response came.
  EXPECT_EQ(cancelled.status, 0);
  EXPECT_NE(out.find("Command: test_both_cancelled   Param: None"), std::string::npos) << out;
  EXPECT_EQ(out.find("Command: test_both_cancelled   Output:"), std::string::npos) << out;
  // The wrapper's own text must not reach the console; what counts is the exception it carries.
  EXPECT_EQ(out.find("multiple exceptions"), std::string::npos) << out;
}

// HTTP/1.1 names exactly one Host; a request without one, or with a
// second after the loopback one, is malformed and ends its connection.
// An HTTP/1.0 program may leave Host out.
TEST_F(RpcInterface, AHostMissingOrRepeatedOverHttp11IsABadRequest) {
  struct Case {
    const char* name;
    std::string version;
    std::string hosts;
    int status;
  };
  const std::string local = "Host: " + host() + "\r\n";
  // The rows differ in version and Host lines alone. HTTP/1.0 excuses a missing Host but not a
  // repeated one, even when the first names the loopback.
  const Case cases[] = {
      {"HTTP/1.1 with its Host", "HTTP/1.1", local, 200},
      {"HTTP/1.1 without Host", "HTTP/1.1", "", 400},
      {"HTTP/1.1 with a second, foreign Host", "HTTP/1.1", local + "Host: evil.example\r\n", 400},
      {"HTTP/1.0 without Host", "HTTP/1.0", "", 200},
      {"HTTP/1.0 with two Hosts", "HTTP/1.0", local + "Host: evil.example\r\n", 400},
  };
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"test_quick"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each row, since a 400 ends the one it came on. The request is written
    // by hand because post() always sends exactly one Host.
    zarnu::testing::RawHttp raw(port_);
    ASSERT_TRUE(raw.send("POST / " + c.version + "\r\n" + c.hosts +
                         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body));
    const auto answer = raw.response();
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(answer.body, "Host missing or repeated\n");
      // Checked after the response has been read, so the client gets the reason before the
      // connection closes.
      EXPECT_TRUE(raw.ended());
    }
  }
}

}  // namespace
}  // namespace zarnu::daemon
