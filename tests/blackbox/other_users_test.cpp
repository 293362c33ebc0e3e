// Whom the daemon serves: its own user, and root, who can read that user's
// files anyway. A program of another account is refused on every server
// (JSON-RPC over HTTP and WebSocket, WebDAV over HTTP/1.1 and h2c) before
// a byte of it is read, and changes nothing: it could otherwise have the
// daemon read the user's files for it, or write into the user's home.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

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
  // A server writes at most one refusal line a second: each case waits
  // for its server's second to pass, so that its line is shown.
  std::map<std::string, std::chrono::steady_clock::time_point> last_refusal;
  for (const auto& c : cases) {
    if (const auto last = last_refusal.find(c.server); last != last_refusal.end()) {
      std::this_thread::sleep_until(last->second + std::chrono::milliseconds(1100));
    }
    const auto exchange = exchange_as(kNobody, c.port, c.request);
    last_refusal[c.server] = std::chrono::steady_clock::now();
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

// Another account cannot flood the console with refusals: each server
// writes at most one such line a second, and the next line it writes
// counts those it did not show.
TEST_F(OtherUsers, CannotFloodTheConsole) {
  ZARNU_REQUIRE_ROOT();
  ASSERT_EQ(call("webdav_daemon_start"), "Success");
  constexpr std::size_t kFlood = 12;
  struct Server {
    const char* name;
    std::uint16_t port;
    std::string request;
  };
  const Server servers[] = {
      {"JSON-RPC", ports_.daemon, rpc_bytes(ports_.daemon, "keeper_status", nullptr)},
      {"WebDAV", ports_.webdav, http_bytes("OPTIONS", "/", ports_.webdav, "", "")},
  };
  for (const auto& server : servers) {
    const std::regex line(std::string(server.name) +
                          " connection of uid 65534 refused: [^\n(]*(?: \\(([0-9]+) more refused connections? not "
                          "shown\\))?\n");
    const std::size_t from = daemon_->output().size();
    // Refusals told by the lines since `from`, and the lines.
    const auto told = [&] {
      const std::string output = daemon_->output().substr(from);
      std::pair<std::size_t, std::size_t> counted{0, 0};
      for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
        counted.first += 1 + ((*it)[1].matched ? std::stoul((*it)[1]) : 0);
        ++counted.second;
      }
      return counted;
    };
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kFlood; ++i) {
      EXPECT_EQ(exchange_as(kNobody, server.port, server.request).received, kRefusal) << server.name << " " << i;
    }
    const auto flood_seconds =
        std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    // Once a second has passed, one more refusal is shown, and counts those
    // held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(exchange_as(kNobody, server.port, server.request).received, kRefusal) << server.name;
    for (int i = 0; i < 6000 && told().first < kFlood + 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto [refusals, lines] = told();
    EXPECT_EQ(refusals, kFlood + 1) << server.name << "\n" << daemon_->output();
    // One line for each second the flood lasted (and the one it began
    // in), and one for the last refusal.
    EXPECT_LE(lines, static_cast<std::size_t>(flood_seconds) + 2) << server.name << "\n" << daemon_->output();
  }
  // The daemon's own user is served all along.
  EXPECT_EQ(call("keeper_status").rfind("{", 0), 0u);
}

bool has_ipv6_loopback() {
  asio::io_context context;
  tcp::acceptor probe(context);
  boost::system::error_code ec;
  probe.open(tcp::v6(), ec);
  if (!ec) probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
  return !ec;
}

// Everything a server at `address`:`port` sends back for `request`, to
// the end of the connection.
std::string exchange_at(const std::string& address, std::uint16_t port, const std::string& request) {
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect({asio::ip::make_address(address), port});
  asio::write(socket, asio::buffer(request));
  std::string received;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(received), ec);
  return received;
}

// `localhost` names both loopback addresses, and a client may try ::1
// first (curl, rclone and davfs2 do): the daemon holds both at its ports,
// so that another account can listen beside neither server, and a client
// of `localhost` reaches the daemon at whichever address it tries.
TEST_F(OtherUsers, CannotListenBesideTheServersThatLocalhostReachesAtBothAddresses) {
  ZARNU_REQUIRE_ROOT();
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  ASSERT_EQ(call("webdav_daemon_start"), "Success");
  for (const auto port : {ports_.daemon, ports_.webdav}) {
    for (const char* address : {"::1", "127.0.0.1"}) {
      ListenerAs taker(kNobody, address, port);
      EXPECT_EQ(taker.error(), EADDRINUSE) << address << " port " << port;
    }
  }

  std::set<std::string> addresses{"127.0.0.1", "::1"};
  asio::io_context context;
  tcp::resolver resolver(context);
  for (const auto& found : resolver.resolve("localhost", std::to_string(ports_.daemon))) {
    addresses.insert(found.endpoint().address().to_string());
  }
  EXPECT_EQ(addresses, (std::set<std::string>{"127.0.0.1", "::1"})) << "localhost names another address";
  const auto named_localhost = [](const std::string& method, std::uint16_t port, const std::string& fields,
                                  const std::string& body) {
    return method + " / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nConnection: close\r\n" + fields +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string call_text = Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "keeper_status"}}.dump();
  for (const auto& address : addresses) {
    const auto rpc =
        exchange_at(address, ports_.daemon,
                    named_localhost("POST", ports_.daemon, "Content-Type: application/json\r\n", call_text));
    EXPECT_EQ(rpc.rfind("HTTP/1.1 200 ", 0), 0u) << address << ": " << rpc;
    EXPECT_NE(rpc.find("\"result\""), std::string::npos) << address << ": " << rpc;
    const auto dav = exchange_at(address, ports_.webdav, named_localhost("OPTIONS", ports_.webdav, "", ""));
    EXPECT_EQ(dav.rfind("HTTP/1.1 200 ", 0), 0u) << address << ": " << dav;
  }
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
