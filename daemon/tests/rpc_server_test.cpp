// The JSON-RPC transport alone, with a service that throws: nobody awaits
// the coroutine that serves a connection, so the server must tell what it
// drops and go on serving.
#include "daemon/src/rpc_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <stdexcept>

#include "common/src/console.h"
#include "common/src/runtime.h"

namespace zarnu::rpc {
namespace {

namespace asio = boost::asio;
namespace console = zarnu_common::console;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class ThrowingService final : public RpcService {
 public:
  asio::awaitable<std::optional<std::string>> handle(std::string message) override {
    if (message == "throw") throw std::runtime_error("the service failed");
    co_return "answer to " + message;
  }
};

// Standard output goes into a pipe while a tap lives, so that a test can
// wait for a console line that another thread writes. What the tap reads
// is passed on to the real standard output (test failures included).
class ConsoleTap {
 public:
  ConsoleTap() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end_ = fds[0];
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
  }
  ~ConsoleTap() {
    ::dup2(saved_, STDOUT_FILENO);
    while (read_some()) {  // to the end of what was written meanwhile
    }
    ::close(saved_);
    ::close(read_end_);
  }

  // Reads until `text` has come (true), or a minute has passed.
  bool wait_for(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (seen_.find(text) == std::string::npos) {
      pollfd ready{read_end_, POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || ::poll(&ready, 1, 100) < 0) return false;
      if (ready.revents != 0 && !read_some()) return false;
    }
    return true;
  }

 private:
  bool read_some() {
    char buffer[4096];
    const ssize_t n = ::read(read_end_, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen_.append(buffer, static_cast<std::size_t>(n));
    (void)!::write(saved_, buffer, static_cast<std::size_t>(n));
    return true;
  }

  int read_end_ = -1;
  int saved_ = -1;
  std::string seen_;
};

class RpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = RpcServer::bind(runtime_.executor(), 0);
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
    server_->start(std::make_shared<ThrowingService>());
  }

  // The console line that tells of a coroutine ended by the service's error.
  static std::string dropped(std::string_view coroutine) {
    return console::format_line(console::Tag::Daemon, std::string(coroutine) + " ended by an error: the service failed",
                                true, console::colours_enabled());
  }

  tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), server_->local_port()}; }

  // The answer's body, or nothing when the connection ends without one.
  std::optional<std::string> post(const std::string& body) {
    asio::io_context context;
    beast::tcp_stream stream(context);
    stream.connect(endpoint());
    http::request<http::string_body> request{http::verb::post, "/", 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(server_->local_port()));
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    boost::system::error_code ec;
    http::read(stream, buffer, response, ec);
    if (ec) return std::nullopt;
    return response.body();
  }

  zarnu_common::Runtime runtime_{2};
  std::unique_ptr<RpcServer> server_;
};

TEST_F(RpcServerTest, AThrowingCallIsToldOnTheConsoleAndTheServerGoesOn) {
  ConsoleTap console;
  // Over HTTP the call's connection ends without an answer.
  EXPECT_EQ(post("throw"), std::nullopt);
  EXPECT_TRUE(console.wait_for(dropped("JSON-RPC connection")));
  EXPECT_EQ(post("next"), "answer to next");

  // Over a WebSocket only the call ends; its connection serves the next one.
  asio::io_context context;
  websocket::stream<tcp::socket> ws(context);
  ws.next_layer().connect(endpoint());
  ws.handshake("127.0.0.1:" + std::to_string(server_->local_port()), "/");
  ws.write(asio::buffer(std::string("throw")));
  ws.write(asio::buffer(std::string("next")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "answer to next");
  EXPECT_TRUE(console.wait_for(dropped("JSON-RPC call")));
}

}  // namespace
}  // namespace zarnu::rpc
