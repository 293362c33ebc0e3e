// Whom the daemon serves: its own user, and root, who can read that user's
// files anyway. A program of another account is refused on every server
// (JSON-RPC over HTTP and WebSocket, WebDAV over HTTP/1.1 and h2c) before
// a byte of it is read, and changes nothing: it could otherwise have the
// daemon read the user's files for it, or write into the user's home.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>

#include "tests/blackbox/webdav_daemon.h"
#include "tests/support/file_content.h"
#include "tests/support/other_user.h"
#include "tests/support/raw_http2.h"

namespace zarnu::testing {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Json = nlohmann::json;
using tcp = asio::ip::tcp;

// The whole answer a refused client gets: the servers speak HTTP/1.1
// first, so an HTTP/2 client gets it too, and ends its connection.
const std::string kRefusal =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 55\r\n"
    "Connection: close\r\n\r\nOnly the user running this server and root may connect\n";

std::string http_bytes(const std::string& method, const std::string& target, std::uint16_t port,
                       const std::string& fields, const std::string& body) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n" +
         fields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string rpc_bytes(std::uint16_t port, const std::string& method, const Json& record) {
  Json call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
  if (!record.is_null()) call["params"] = {{"param", record}};
  return http_bytes("POST", "/", port, "Content-Type: application/json\r\n", call.dump());
}

std::string upgrade_bytes(std::uint16_t port) {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n";
}

Json pair_record(const std::string& tag, const std::string& source, const std::string& dest) {
  return {{tag, {{"source", source}, {"dest", dest}}}};
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

using OtherUsers = WebdavDaemon;

TEST_F(OtherUsers, AreRefusedWhereTheDaemonsOwnUserIsServed) {
  ZARNU_REQUIRE_ROOT();
  start_node();
  ASSERT_EQ(call("webdav_daemon_start"), "Success");
  const fs::path home = dir_.path() / "home";
  fs::create_directories(home);
  const std::string secret = (home / "secret.txt").string();
  write_file(secret, "the user's secret");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  const std::string planted = (home / "planted.txt").string();
  ASSERT_EQ(dav("PUT", "/mine.txt", "", std::string("mine")).status, 201);

  struct Case {
    const char* name;
    std::uint16_t port;
    std::string request;
    const char* server;
  };
  const Case cases[] = {
      {"files_add over HTTP", ports_.daemon,
       rpc_bytes(ports_.daemon, "files_add", pair_record("FilesAdd", secret, "/secret.txt")), "JSON-RPC"},
      {"files_get over HTTP", ports_.daemon,
       rpc_bytes(ports_.daemon, "files_get", pair_record("FilesGet", "/mine.txt", planted)), "JSON-RPC"},
      {"a WebSocket upgrade", ports_.daemon, upgrade_bytes(ports_.daemon), "JSON-RPC"},
      {"a WebDAV GET", ports_.webdav, http_bytes("GET", "/mine.txt", ports_.webdav, "", ""), "WebDAV"},
      {"a WebDAV PUT", ports_.webdav, http_bytes("PUT", "/planted.txt", ports_.webdav, "", "planted"), "WebDAV"},
      {"an h2c PUT", ports_.webdav, Http2Frames::opening(ports_.webdav, "PUT", "/planted2.txt", "planted"), "WebDAV"},
  };
  std::map<std::string, std::size_t> refusals;
  for (const auto& c : cases) {
    const auto exchange = exchange_as(kNobody, c.port, c.request);
    EXPECT_EQ(exchange.status, 0) << c.name;
    EXPECT_EQ(exchange.received, kRefusal) << c.name;
    const std::string line = std::string(c.server) + " connection of uid 65534 refused: only root is served";
    EXPECT_TRUE(daemon_->wait_for_output(line, std::chrono::seconds(60), ++refusals[c.server])) << c.name << "\n"
                                                                                                << daemon_->output();
  }
  // Nothing was added, written or stored.
  EXPECT_EQ(names("/"), (std::vector<std::string>{"mine.txt"}));
  EXPECT_FALSE(fs::exists(planted));

  // The daemon's own user (root here) is served as before, on every way in.
  EXPECT_EQ(call("files_add", pair_record("FilesAdd", secret, "/secret.txt")), "Success");
  EXPECT_EQ(call("files_get", pair_record("FilesGet", "/mine.txt", planted)), "Success");
  EXPECT_EQ(read_file(planted), "mine");
  {
    asio::io_context context;
    beast::websocket::stream<tcp::socket> ws(context);
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), ports_.daemon));
    ws.handshake("127.0.0.1:" + std::to_string(ports_.daemon), "/");
    ws.write(asio::buffer(Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "keeper_status"}}.dump()));
    beast::flat_buffer buffer;
    ws.read(buffer);
    const auto answer = Json::parse(beast::buffers_to_string(buffer.data()));
    EXPECT_EQ(answer["id"], 7);
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
  }
  const auto got = dav("GET", "/secret.txt");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "the user's secret");
  RawHttp2 h2(ports_.webdav);
  const auto answer = h2.answer(h2.open("GET", "/mine.txt"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "mine");
  EXPECT_EQ(names("/"), (std::vector<std::string>{"mine.txt", "secret.txt"}));

  const std::string output = daemon_->output();
  EXPECT_EQ(occurrences(output, " refused"), std::size(cases)) << output;
}

// A daemon of an unprivileged user serves that user and root, and refuses
// a third account.
TEST(OtherUsersOfAnUnprivilegedDaemon, AreRefusedAndRootIsServed) {
  ZARNU_REQUIRE_ROOT();
  constexpr uid_t kDaemonUser = 65533;
  TempDir dir;
  const Ports ports{free_port(), free_port(), free_port()};
  dir.write("config", config_text(ports));
  for (const auto& path : {dir.path(), dir.path() / "config"}) {
    ASSERT_EQ(::chown(path.c_str(), kDaemonUser, kDaemonUser), 0) << path;
  }
  DaemonProcess::Options options;
  options.uid = kDaemonUser;
  DaemonProcess daemon(dir.path(), options);
  ASSERT_TRUE(daemon.start_serving()) << daemon.output()
                                      << "\n(uid 65533 must be able to run the daemon binary and reach its folder)";
  ASSERT_EQ(call_method(daemon, ports.daemon, "webdav_daemon_start"), "Success");

  const auto rpc = exchange_as(kNobody, ports.daemon, rpc_bytes(ports.daemon, "webdav_daemon_stop", nullptr));
  EXPECT_EQ(rpc.received, kRefusal);
  EXPECT_TRUE(daemon.wait_for_output("JSON-RPC connection of uid 65534 refused: only uid 65533 and root are served"))
      << daemon.output();
  const auto dav = exchange_as(kNobody, ports.webdav, http_bytes("OPTIONS", "/", ports.webdav, "", ""));
  EXPECT_EQ(dav.received, kRefusal);
  EXPECT_TRUE(daemon.wait_for_output("WebDAV connection of uid 65534 refused: only uid 65533 and root are served"))
      << daemon.output();

  // Root is served: the WebDAV server still runs, since the refused stop
  // never reached the daemon.
  RawHttp client(ports.webdav);
  client.send(client.request("OPTIONS", "/", "", std::nullopt));
  EXPECT_EQ(client.response().status, 200);
  EXPECT_EQ(call_method(daemon, ports.daemon, "webdav_daemon_stop"), "Success");
}

}  // namespace
}  // namespace zarnu::testing
