// The `ipfs` binary as the daemon uses it: its command line, repository,
// HTTP transport rules, add, cat, the MFS, and what survives SIGKILL.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/support/other_user.h"
#include "tools/kubo/tests/node_process.h"

namespace zarnu_kubo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Starts real node processes in temporary folders and compares their output, files and HTTP
// replies with fixed expected values. The command-line and crash tests build their own node, since
// they need to act before it starts or after it is killed; the fixture tests get a node that is
// already running. Requests go through the node's own helpers, through http_call where a test sets
// exact headers, or over raw sockets where the client must stall or read until the connection
// closes. Content checks rest on equal bytes getting equal CIDs, so the CID of an add serves as
// the reference for what the MFS holds. The constant here is the CID of "hello world", used
// throughout as the known answer.
const std::string kHelloCid = "Qmf412jQZiuVUtdgnB36FXFX7xg5V6KEbSJ4dpQuhkLyfD";

// A CIDv1 (dag-pb, identity hash) whose block is in the CID itself: a
// UnixFS file leaf holding `data` that claims to be `filesize` bytes long.
std::string inline_leaf_cid(const std::string& data, std::uint64_t filesize) {
  // Protobuf varint: seven bits per byte, lowest first, with the top bit set on each byte but the
  // last. 300 becomes AC 02, and 1 << 63 takes ten bytes: nine of 80, then 01.
  const auto varint = [](std::uint64_t v) {
    std::string out;
    for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
    return out + static_cast<char>(v);
  };
  // Three UnixFS fields: type 2 (file), the data, and the claimed file size. The data carries its
  // true length, so only the last field can disagree with it. "abc" claiming 1 << 63 bytes gives 2
  // + 5 + 11 = 18 bytes.
  const std::string unixfs = "\x08\x02" + ("\x12" + varint(data.size()) + data) + ("\x18" + varint(filesize));
  const std::string block = "\x0a" + varint(unixfs.size()) + unixfs;
  // The explicit length 3 keeps the zero byte, the identity hash code, which would otherwise end
  // the string literal. An identity "digest" is the block itself, so its length and bytes follow
  // directly: 4 + 20 = 24 bytes for the 18-byte example.
  const std::string cid = std::string("\x01\x70\x00", 3) + varint(block.size()) + block;
  // The leading "b" is the multibase prefix for lower-case base32 without padding.
  std::string text = "b";
  std::uint32_t bits = 0;
  int count = 0;
  // At most 4 bits are left over from the byte before, so no more than 12 low bits of the
  // accumulator matter and older ones may fall off its top. The byte has to be unsigned: a
  // negative char would sign-extend and overwrite those leftover bits.
  for (const unsigned char c : cid) {
    bits = (bits << 8) | c;
    for (count += 8; count >= 5; count -= 5) text += "abcdefghijklmnopqrstuvwxyz234567"[(bits >> (count - 5)) & 31];
  }
  // Leftover bits are padded with zeros on the right to a full digit. 24 bytes are 192 bits: 38
  // digits use 190, and the last 2 bits make a 39th.
  if (count > 0) text += "abcdefghijklmnopqrstuvwxyz234567"[(bits << (5 - count)) & 31];
  return text;
}

TEST(Cli, InitWritesAKuboRepositoryOnce) {
  TempDir dir;
  const auto first = run_cli({"--repo-dir", "repo", "init"}, dir.path());
  ASSERT_EQ(first.status, 0) << first.err;
  // Kubo's three lines; the peer id is the config's.
  const auto config = json::parse(read_file(dir.path() / "repo" / "config"));
  const std::string peer = config["Identity"]["PeerID"];
  EXPECT_EQ(first.out,
            "generating ED25519 keypair...done\npeer identity: " + peer + "\ninitializing IPFS node at repo\n");
  // An Ed25519 peer id is the base58 form of an identity hash around the public key. Its fixed
  // leading bytes give the fixed prefix, and its fixed length gives the 52 characters.
  EXPECT_EQ(peer.rfind("12D3KooW", 0), 0u);
  EXPECT_EQ(peer.size(), 52u);
  EXPECT_EQ(config["Addresses"]["API"], "/ip4/127.0.0.1/tcp/5001");
  EXPECT_TRUE(config["Addresses"]["Swarm"].is_array());
  EXPECT_TRUE(config["Swarm"]["Transports"]["Network"].is_object());
  // A concrete bootstrap list whose one TCP entry ends in a peer id.
  int tcp = 0;
  for (const auto& entry : config["Bootstrap"]) {
    const std::string text = entry;
    if (text.find("/tcp/") != std::string::npos) {
      ++tcp;
      EXPECT_NE(text.find("/p2p/Qm"), std::string::npos);
    }
  }
  EXPECT_EQ(tcp, 1);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "repo" / "config").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The config holds the node's
  // private identity, so group and others get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(dir.path() / "repo" / "version"), "16\n");
  EXPECT_TRUE(fs::is_directory(dir.path() / "repo" / "keystore"));

  // The config is kept from before the second init so that the comparison below shows the refusal
  // left the identity untouched, beyond the exit status and the message.
  const auto before = read_file(dir.path() / "repo" / "config");
  const auto second = run_cli({"--repo-dir", "repo", "init"}, dir.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Error: ipfs configuration file already exists!\nReinitializing would overwrite your keys\n\n");
  EXPECT_EQ(read_file(dir.path() / "repo" / "config"), before);
}

TEST(Cli, DaemonRefusalsExitWithKubosErrors) {
  TempDir dir;
  const auto missing = run_cli({"--repo-dir", "repo", "daemon"}, dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Error: no IPFS repo found in repo."), std::string::npos) << missing.err;

  // Built only after the check for a missing repository, because constructing a Node already
  // leaves an initialised repository in the folder. The two refusals below then need it running:
  // one meets its lock, the other notices the live daemon.
  Node node(dir.path());
  node.start();
  const auto second = run_cli({"--repo-dir", "repo", "daemon"}, dir.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Error: lock repo/repo.lock: someone else has the lock"), std::string::npos) << second.err;
  const auto init = run_cli({"--repo-dir", "repo", "init"}, dir.path());
  EXPECT_EQ(init.status, 1);
  EXPECT_NE(init.err.find("ipfs daemon is running"), std::string::npos);
}

// The daemon rewrites the config with sorted keys, QUIC-only swarm
// addresses and its own transport switches before it starts the node.
TEST(Cli, DaemonServesAfterTheSystemsConfigRewrite) {
  TempDir dir;
  Node node(dir.path());
  // Edited between construction and start, so the node sees the rewritten config from its first
  // read.
  auto config = json::parse(read_file(node.repo() / "config"));  // json sorts keys
  config["Addresses"]["Swarm"] = {"/ip4/0.0.0.0/udp/4001/quic-v1", "/ip4/0.0.0.0/udp/4001/quic-v1/webtransport",
                                  "/ip6/::/udp/4001/quic-v1", "/ip6/::/udp/4001/quic-v1/webtransport"};
  // nlohmann turns a braced list of pairs that begin with strings into an object, while the plain
  // strings above become an array. The assignment replaces the whole Network object, so no switch
  // that init wrote remains beside these four.
  config["Swarm"]["Transports"]["Network"] = {{"QUIC", true}, {"Relay", false}, {"TCP", false}, {"Websocket", false}};
  write_file(node.repo() / "config", config.dump(2));
  node.start();
  const std::string api = "/ip4/127.0.0.1/tcp/" + std::to_string(node.port());
  EXPECT_NE(node.output().find("RPC API server listening on " + api + "\nDaemon is ready\n"), std::string::npos);
  // An exact match: the file holds the bare address with no newline after it, unlike the
  // repository's version file.
  EXPECT_EQ(read_file(node.repo() / "api"), api);
  EXPECT_EQ(node.add("hello world"), kHelloCid);
}

// GoogleTest builds a new fixture for each test, so each one has its own folder, repository and
// node, and nothing a test stores reaches another.
class Api : public ::testing::Test {
 protected:
  void SetUp() override { node_.start(); }
  TempDir dir_;
  // Declared after the folder, so it is constructed once the folder exists and destroyed before
  // the folder goes away.
  Node node_{dir_.path()};
};

TEST_F(Api, TransportRefusalsAreKubos) {
  struct Case {
    std::string name;
    HttpRequest request;
    int status;
    std::string body;
  };
  const std::string hello = "/api/v0/cat?arg=" + kHelloCid;
  // Stored first so that the accepted requests at the end have content to return. The refused ones
  // name the same CID, so their status comes from the transport rules and not from a missing
  // block.
  node_.add("hello world");
  const std::vector<Case> cases = {
      {"GET", {"GET", hello, {}, ""}, 405, "405 - Method Not Allowed\n"},
      {"outside the API", {"POST", "/api/v1/x", {}, ""}, 404, "404 page not found\n"},
      {"unknown command", {"POST", "/api/v0/nope", {}, ""}, 404, "404 page not found\n"},
      {"foreign Origin", {"POST", hello, {{"Origin", "http://evil"}}, ""}, 403, "403 - Forbidden\n"},
      {"foreign Referer", {"POST", hello, {{"Referer", "http://evil/x"}}, ""}, 403, "403 - Forbidden\n"},
      {"foreign Host", {"POST", hello, {{"Host", "evil.example:80"}}, ""}, 403, "403 - Forbidden\n"},
      {"browser", {"POST", hello, {{"User-Agent", "Mozilla/5.0"}}, ""}, 403, "403 - Forbidden\n"},
      {"other version",
       {"POST", hello, {{"User-Agent", "client/kubo/9.9/"}}, ""},
       400,
       "api version mismatch (/kubo/0.36.0/ != client/kubo/9.9/)\n"},
      {"bad bool",
       {"POST", "/api/v0/files/write?arg=%2F7&create=maybe", {}, ""},
       400,
       "could not convert value \"maybe\" to type \"bool\" (for option \"-create\")\n"},
      {"empty int",
       {"POST", "/api/v0/cat?arg=x&offset=", {}, ""},
       400,
       "could not convert empty value to type \"int64\" (for option \"-offset\")\n"},
      {"twice",
       {"POST", hello + "&offset=1&offset=2", {}, ""},
       400,
       "expected key offset to have only a single value, received [1 2]\n"},
      {"missing arg", {"POST", "/api/v0/cat?", {}, ""}, 400, "argument \"ipfs-path\" is required\n"},
      {"missing key name", {"POST", "/api/v0/key/gen?", {}, ""}, 400, "argument \"name\" is required\n"},
      {"missing path", {"POST", "/api/v0/files/stat?", {}, ""}, 400, "argument \"path\" is required\n"},
      {"no multipart", {"POST", "/api/v0/add?", {}, "x"}, 400, "file argument 'path' is required\n"},
  };
  for (const auto& c : cases) {
    // Body and status are both compared in full, since several rows share a status and only the
    // text tells which rule answered.
    const auto reply = http_call(node_.port(), c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    if (c.status == 405) {
      EXPECT_EQ(reply.header("allow"), "OPTIONS, POST");
    }
  }
  // Our own origins, aliases and a trailing path argument are accepted.
  const std::string own = "http://127.0.0.1:" + std::to_string(node_.port());
  EXPECT_EQ(http_call(node_.port(), {"POST", hello, {{"Origin", own}}, ""}).body, "hello world");
  // `o` is the short name of offset: skipping the 6 bytes of "hello " leaves "world".
  EXPECT_EQ(http_call(node_.port(), {"POST", hello + "&o=6", {}, ""}).body, "world");
  EXPECT_EQ(http_call(node_.port(), {"POST", "/api/v0/cat/" + kHelloCid, {}, ""}).body, "hello world");
}

// The API holds the user's blocks and MFS files: a program of another
// account is refused before its request is read, and its writes and
// removals change nothing.
TEST_F(Api, AnotherUsersRequestsAreRefused) {
  // Connecting under another account's uid takes root's privileges, and it is also why the log
  // text expected below says that only root is served.
  ZARNU_REQUIRE_ROOT();
  ASSERT_EQ(node_.post("files/write?arg=%2F7&create=true", {{"data", std::nullopt, "the user's"}}).status, 200);
  // Builds the request as raw bytes, because exchange_as sends a finished string from the other
  // account. Without parts there is no body and no Content-Type, but Content-Length is still sent,
  // as 0.
  const auto bytes = [&](const std::string& command_and_query, const std::vector<Part>& parts) {
    auto [type, body] = parts.empty() ? std::pair<std::string, std::string>() : multipart(parts);
    return "POST /api/v0/" + command_and_query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(node_.port()) +
           "\r\nConnection: close\r\n" + (type.empty() ? "" : "Content-Type: " + type + "\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::pair<std::string, std::string> requests[] = {
      {"id", bytes("id?", {})},
      {"files/write", bytes("files/write?arg=%2F8&create=true", {{"data", std::nullopt, "planted"}})},
      {"files/rm", bytes("files/rm?arg=%2F7&recursive=true", {})},
  };
  for (const auto& [name, request] : requests) {
    const auto exchange = zarnu::testing::exchange_as(zarnu::testing::kNobody, node_.port(), request);
    EXPECT_EQ(exchange.status, 0) << name;
    // The whole reply is compared, so a command's own output could not go unnoticed after the
    // refusal. Content-Length 55 is the 54 characters of the sentence and its newline.
    EXPECT_EQ(exchange.received,
              "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 55\r\n"
              "Connection: close\r\n\r\nOnly the user running this server and root may connect\n")
        << name;
  }
  // At most one line a second, written before the connection closed: a
  // refusal a second later is shown, and counts those held back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(zarnu::testing::exchange_as(zarnu::testing::kNobody, node_.port(), requests[0].second).status, 0);
  const std::string output = node_.output();
  // The bracketed count is optional: a refusal that follows no held-back ones is logged without
  // it. Group 1 captures the number where there is one.
  const std::regex line(
      "RPC API connection of uid 65534 refused: only root is served"
      "(?: \\(([0-9]+) more refused connections? not shown\\))?\n");
  std::size_t refusals = 0;
  std::size_t lines = 0;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
    // Each line stands for its own refusal plus those it reports as held back. If the three
    // requests fall within one second, the first is logged, two are held back, and the one after
    // the pause reports them: 1 + (1 + 2) = 4. On a slow machine there are more lines, but the sum
    // stays 4.
    refusals += 1 + ((*it)[1].matched ? std::stoul((*it)[1]) : 0);
    ++lines;
  }
  EXPECT_EQ(refusals, std::size(requests) + 1) << output;
  // The pause is longer than the one-second limit, so the last refusal has a line of its own
  // besides the first.
  EXPECT_GE(lines, 2u) << output;

  const auto kept = node_.post("files/stat?arg=%2F7");
  ASSERT_EQ(kept.status, 200);
  // "the user's" is 10 bytes, so neither the refused rm nor the refused write took effect: /7 is
  // whole and /8 was not made. The id request then shows that the user's own access still works.
  EXPECT_EQ(kept.json()["Size"], 10);
  EXPECT_EQ(json::parse(node_.post("files/stat?arg=%2F8").body)["Message"], "file does not exist");
  EXPECT_EQ(node_.post("id?").status, 200);
}

// `localhost` names [::1] as well as 127.0.0.1: the API holds both at its
// port, and a node whose port is taken at either does not start.
TEST(Cli, TheApiHoldsBothLoopbackAddresses) {
  // Only carries the sockets. The calls on them are blocking, so the context is not run.
  boost::asio::io_context context;
  boost::system::error_code ec;
  boost::asio::ip::tcp::acceptor probe(context);
  probe.open(boost::asio::ip::tcp::v6(), ec);
  // Port 0 lets the kernel choose a free one, so a failure here means that the address is lacking
  // and not that a port is in use. Each step runs only if the one before left no error.
  if (!ec) probe.bind({boost::asio::ip::address_v6::loopback(), 0}, ec);
  if (ec) GTEST_SKIP() << "this machine has no IPv6 loopback";
  probe.close();

  TempDir dir;
  Node node(dir.path());
  node.start();
  for (const char* address : {"127.0.0.1", "::1"}) {
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::make_address(address), node.port()});
    const std::string request = "POST /api/v0/id HTTP/1.1\r\nHost: localhost:" + std::to_string(node.port()) +
                                "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string reply;
    // Reads until the node closes the connection, which the request's Connection: close brings
    // about. The overload with an error code is needed because that end of stream is reported as
    // an error and would otherwise throw.
    boost::asio::read(socket, boost::asio::dynamic_buffer(reply), ec);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << address << ": " << reply;
  }
  // Only the address asked for is named.
  const std::string api = "/ip4/127.0.0.1/tcp/" + std::to_string(node.port());
  EXPECT_NE(node.output().find("RPC API server listening on " + api + "\nDaemon is ready\n"), std::string::npos);
  // Killing the node frees its port on both addresses, while port() still gives the number for the
  // acceptor below.
  node.kill();

  boost::asio::ip::tcp::acceptor taken(context, {boost::asio::ip::address_v6::loopback(), node.port()});
  const auto refused = run_cli({"--repo-dir", "repo", "daemon"}, dir.path());
  EXPECT_EQ(refused.status, 1);
  // The message names two addresses: the one that was asked for, in multiaddr form, and the one
  // where listening failed.
  EXPECT_NE(refused.err.find("Error: serveHTTPApi: manet.Listen(" + api + ") failed: listen tcp [::1]:" +
                             std::to_string(node.port()) + ": bind: address already in use"),
            std::string::npos)
      << refused.err;
}

TEST_F(Api, ReplyHeadersAndExpectContinue) {
  auto [type, body] = multipart({{"path", std::nullopt, "hello world"}});
  // Expect: 100-continue asks for an interim reply before the body is sent. The status checked is
  // that of the final reply, so the interim 100 must not be taken for it.
  const auto reply =
      http_call(node_.port(), {"POST", "/api/v0/add?", {{"Content-Type", type}, {"Expect", "100-continue"}}, body});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.header("x-chunked-output"), "1");
  // Announced before the body because a failure after the 200 has gone out can no longer change
  // the status. HTTP/1.1 carries trailers only in chunked replies, hence the check on chunked
  // below.
  EXPECT_EQ(reply.header("trailer"), "X-Stream-Error");
  EXPECT_EQ(reply.header("server"), "kubo/0.36.0");
  EXPECT_EQ(reply.header("access-control-expose-headers"), "X-Stream-Output, X-Chunked-Output, X-Content-Length");
  EXPECT_TRUE(reply.chunked);

  const auto error = node_.post("files/stat?arg=%2Fnone");
  EXPECT_EQ(error.status, 500);
  EXPECT_EQ(error.header("content-type"), "application/json");
  // Here the command fails before any output, so the error can still be a plain 500 with a JSON
  // body.
  EXPECT_EQ(error.body, "{\"Message\":\"file does not exist\",\"Code\":0,\"Type\":\"error\"}\n");
}

TEST_F(Api, AddGivesKubosCidsAndOneLinePerFile) {
  struct Case {
    std::string data;
    std::optional<std::string> filename;
    std::string cid;
    std::string size;
  };
  // Size counts the encoded blocks and not only the data. "hello world" is 11 bytes plus 8 of
  // framing, and the empty file is framing alone. 262144 bytes just fill one chunk, with 14 bytes
  // of framing. One byte more makes two leaves, of 262158 and 9 bytes, under a root of 100:
  // 262267.
  const std::vector<Case> cases = {
      {"", std::nullopt, "QmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQH", "6"},
      {"hello world", std::nullopt, kHelloCid, "19"},
      {"hello world", "a.txt", kHelloCid, "19"},
      {chacha_bytes(262144, "chunk-v0-seed"), std::nullopt, "QmWmRj3dFDZdb6ABvbmKhEL6TmPbAfBZ1t5BxsEyJrcZhE", "262158"},
      {chacha_bytes(262145, "chunk-v0-seed"), std::nullopt, "QmYyLxtzZyW22zpoVAtKANLRHpDjZtNeDjQdJrcQNWoRkJ", "262267"},
  };
  for (const auto& c : cases) {
    const auto reply = node_.post("add?", {{"path", c.filename, c.data}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // A part without a filename is listed under its own CID.
    const std::string name = c.filename.value_or(c.cid);
    EXPECT_EQ(reply.body, "{\"Name\":\"" + name + "\",\"Hash\":\"" + c.cid + "\",\"Size\":\"" + c.size + "\"}\n");
    EXPECT_EQ(node_.cat(c.cid), c.data);
  }
  // Files inside a folder: a line per file, then one for the folder.
  const auto tree = node_.post("add?", {{"file", "d/a.txt", "hello world"}, {"file", "d/b.txt", ""}});
  ASSERT_EQ(tree.status, 200);
  EXPECT_EQ(std::count(tree.body.begin(), tree.body.end(), '\n'), 3);
  // Picks the last line: the search starts before the final newline, so it finds the one that ends
  // the line before. With a single line it finds nothing, and npos + 1 wraps to 0, which takes the
  // whole body.
  const auto last = json::parse(tree.body.substr(tree.body.rfind('\n', tree.body.size() - 2) + 1));
  EXPECT_EQ(last["Name"], "d");
  EXPECT_EQ(node_.cat("%2Fipfs%2F" + last["Hash"].get<std::string>() + "%2Fa.txt"), "hello world");

  EXPECT_EQ(node_.post("add?", {}).status, 400);
  // A well-formed multipart body that holds only the closing boundary. It passes the check that
  // refuses a request without multipart and fails later, inside the command, hence 500 and not
  // 400.
  const auto nothing = http_call(
      node_.port(), {"POST", "/api/v0/add?", {{"Content-Type", "multipart/form-data; boundary=b"}}, "--b--\r\n"});
  EXPECT_EQ(nothing.status, 500);
  EXPECT_EQ(json::parse(nothing.body)["Message"], "expected a file argument");
}

TEST_F(Api, AddRefusesNamesOfFarTooManyLevels) {
  std::string deep = "p";
  // Makes 2001 folder levels, well over the limit of 1024 named in the error.
  for (int i = 0; i < 2000; ++i) deep += "/x";
  const auto reply = node_.post("add?", {{"file", deep + "/f", "data"}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(json::parse(reply.body)["Message"], "a file name is more than 1024 levels deep");
  // Deep but not absurd names still make their folders.
  std::string nested = "q";
  for (int i = 0; i < 200; ++i) nested += "/" + std::to_string(i);
  const auto ok = node_.post("add?", {{"file", nested + "/f", "hello world"}, {"file", "q/g", ""}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  // Two files and 201 folders: q and the 200 below it. q/g shares the folder q, so it adds a file
  // line but no folder line.
  EXPECT_EQ(std::count(ok.body.begin(), ok.body.end(), '\n'), 2 + 201);
  const auto last = json::parse(ok.body.substr(ok.body.rfind('\n', ok.body.size() - 2) + 1));
  EXPECT_EQ(last["Name"], "q");
  // The last line's CID stands for q itself, so the leading "q/" is cut from the path that follows
  // it.
  EXPECT_EQ(node_.cat(last["Hash"].get<std::string>() + "%2F" + nested.substr(2) + "%2Ff"), "hello world");
}

TEST_F(Api, CatRangesAsKuboAnswersThem) {
  const std::string data = chacha_bytes(600000, "cat");  // three chunks
  const std::string cid = node_.add(data);
  const auto F = data.size();
  struct Case {
    std::string query;
    std::string expect;
  };
  // Chunks are 262144 bytes, so the file splits at 262144 and 524288. The range from 262000 takes
  // 144 bytes of the first chunk and 856 of the second; the one from 524288 asks for more than the
  // 75712 bytes left and gets just those. An offset at or past the end gives an empty success.
  // With length 0 even an unusable path succeeds, while the same path without it is an error
  // further down.
  const std::vector<Case> cases = {
      {"arg=" + cid + "&offset=0&length=" + std::to_string(F), data},
      {"arg=" + cid, data},
      {"arg=%2Fipfs%2F" + cid + "&offset=262000&length=1000", data.substr(262000, 1000)},
      {"arg=" + cid + "&offset=524288&length=1048592", data.substr(524288)},
      {"arg=" + cid + "&offset=" + std::to_string(F), ""},
      {"arg=" + cid + "&offset=" + std::to_string(F + 1) + "&length=5", ""},
      {"arg=" + cid + "&offset=5&length=" + std::to_string(F), data.substr(5)},
      {"arg=bogus&offset=0&length=0", ""},
      {"arg=" + kHelloCid + "&arg=" + kHelloCid + "&offset=3", ""},  // unknown content comes below
  };
  node_.add("hello world");
  // Stops before the last row, whose two-path reply is compared separately after the loop.
  for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
    const auto reply = node_.post("cat?" + cases[i].query);
    ASSERT_EQ(reply.status, 200) << cases[i].query << reply.body;
    // Compared inside EXPECT_TRUE so that a mismatch prints sizes and not 600000 bytes of binary
    // data.
    EXPECT_TRUE(reply.body == cases[i].expect) << cases[i].query << ": " << reply.body.size() << " bytes";
    EXPECT_EQ(reply.header("x-content-length"), std::to_string(reply.body.size())) << cases[i].query;
    EXPECT_EQ(reply.header("x-stream-output"), "1");
    EXPECT_EQ(reply.header("content-type"), "text/plain");
    EXPECT_TRUE(reply.trailers.empty());
  }
  // Several paths are one concatenation.
  EXPECT_EQ(node_.post("cat?" + cases.back().query).body, "lo worldhello world");

  const std::pair<std::string, std::string> errors[] = {
      {"arg=" + cid + "&offset=-1", "cannot specify negative offset"},
      {"arg=" + cid + "&length=-1", "cannot specify negative length"},
      {"arg=bogus", "invalid path \"bogus\": path does not have enough components"},
      {"arg=QmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQX",
       "block was not found locally (offline): ipld: could not find QmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQX"},
  };
  for (const auto& [query, message] : errors) {
    const auto reply = node_.post("cat?" + query);
    EXPECT_EQ(reply.status, 500) << query;
    EXPECT_EQ(json::parse(reply.body)["Message"], message) << query;
  }
  // Content that claims more bytes than it holds fails however its sizes
  // add up, never as a clean empty reply.
  const std::string liar = inline_leaf_cid("abc", std::uint64_t{1} << 63);
  for (const std::string& query : {"arg=" + liar, "arg=" + liar + "&arg=" + liar}) {
    const auto reply = node_.post("cat?" + query);
    // A failure found before output shows in the status; one found after the 200 was sent can show
    // only in the trailer.
    const bool failed = reply.status != 200 || reply.trailers.count("x-stream-error") == 1;
    EXPECT_TRUE(failed) << query << ": " << reply.status << " with " << reply.body.size() << " bytes";
  }
  const auto tree = node_.post("add?", {{"file", "d/a", "x"}});
  const auto dir = json::parse(tree.body.substr(tree.body.find('\n') + 1))["Hash"].get<std::string>();
  EXPECT_EQ(json::parse(node_.post("cat?arg=" + dir).body)["Message"], "this dag node is a directory");
}

// The MFS as the system uses it: sealed chunks written at their offsets
// without flushing, then one flush, a stat and an rm.
TEST_F(Api, MfsWriteStatFlushRm) {
  // Leaves flush and the other options to the caller, so most writes through it stay unflushed and
  // the stats that follow must still see them.
  const auto write = [&](const std::string& path, const std::string& data, const std::string& options) {
    return node_.post("files/write?arg=" + path + options, {{"data", std::nullopt, data}});
  };
  const auto stat = [&](const std::string& path) { return node_.post("files/stat?arg=" + path).json(); };
  ASSERT_EQ(write("%2F7", "abc", "&create=true&truncate=true&offset=0&flush=false").status, 200);
  ASSERT_EQ(write("%2F7", "def", "&create=true&truncate=false&offset=3&flush=false").status, 200);
  EXPECT_EQ(stat("%2F7")["Size"], 6);
  // Past the end: a zero-filled gap.
  ASSERT_EQ(write("%2F7", "XY", "&create=true&truncate=false&offset=10&flush=false").status, 200);
  auto s = stat("%2F7");
  EXPECT_EQ(s["Size"], 12);
  EXPECT_EQ(s["Type"], "file");
  // The length is given because the expected bytes contain zeros: "abcdef" ends at 6, bytes 6 to 9
  // are the gap, and "XY" lands at 10.
  EXPECT_EQ(node_.cat(s["Hash"]), std::string("abcdef\0\0\0\0XY", 12));
  // Truncate, then a shorter write.
  ASSERT_EQ(write("%2F7", "hello world", "&create=true&truncate=true&offset=0&flush=false").status, 200);
  s = stat("%2F7");
  EXPECT_EQ(s["Size"], 11);
  // The bytes of an MFS file address like an add of the same bytes here.
  EXPECT_EQ(s["Hash"], kHelloCid);
  // 11 bytes of data and 8 of framing, as for an add. Blocks counts the links to further blocks,
  // and a file that fits in one leaf has none.
  EXPECT_EQ(s["CumulativeSize"], 19);
  EXPECT_EQ(s["Blocks"], 0);

  const auto flush = node_.post("files/flush?arg=%2F7");
  ASSERT_EQ(flush.status, 200);
  EXPECT_EQ(flush.body, "{\"Cid\":\"" + kHelloCid + "\"}\n");
  // Without a path the flush covers the root, whose CID is in the same Qm form as those of files.
  EXPECT_EQ(node_.post("files/flush?").json()["Cid"].get<std::string>().rfind("Qm", 0), 0u);
  EXPECT_EQ(stat("%2F")["Type"], "directory");

  // A big file in sealed-chunk-sized pieces reads back at every offset.
  const std::string big = chacha_bytes(3 * 1048592 + 100, "mfs");
  for (std::size_t i = 0; i * 1048592 < big.size(); ++i) {
    const auto piece = big.substr(i * 1048592, 1048592);
    ASSERT_EQ(write("%2F42", piece,
                    "&create=true&truncate=" + std::string(i == 0 ? "true" : "false") +
                        "&offset=" + std::to_string(i * 1048592) + "&flush=false")
                  .status,
              200);
  }
  ASSERT_EQ(node_.post("files/flush?arg=%2F42").status, 200);
  const std::string cid = stat("%2F42")["Hash"];
  EXPECT_EQ(stat("%2F42")["Size"], big.size());
  // Imported as it was written, it has the CID of an add of its bytes; and
  // so it has after writes that do not continue it: a stat between two
  // writes, a write within it, a write that leaves a gap.
  EXPECT_EQ(cid, node_.add(big));
  // Always writes /43 and names no flush option, so these writes run with the command's default,
  // unlike the ones before.
  const auto piece = [&](const std::string& data, std::uint64_t offset, bool truncate) {
    return write(
        "%2F43", data,
        "&create=true&truncate=" + std::string(truncate ? "true" : "false") + "&offset=" + std::to_string(offset));
  };
  std::string edited = big.substr(0, 600000);
  ASSERT_EQ(piece(edited.substr(0, 300000), 0, true).status, 200);
  EXPECT_EQ(stat("%2F43")["Hash"], node_.add(edited.substr(0, 300000)));
  ASSERT_EQ(piece(edited.substr(300000), 300000, false).status, 200);
  EXPECT_EQ(stat("%2F43")["Hash"], node_.add(edited));
  // The replacement has the same length, so the file keeps its 600000 bytes and the tail written
  // next starts exactly at the old end.
  edited.replace(1000, 5, "EDIT!");
  ASSERT_EQ(piece("EDIT!", 1000, false).status, 200);
  edited += "tail";
  ASSERT_EQ(piece("tail", edited.size() - 4, false).status, 200);
  EXPECT_EQ(stat("%2F43")["Hash"], node_.add(edited));
  ASSERT_EQ(piece("again", 0, true).status, 200);
  ASSERT_EQ(piece("gap", 10, false).status, 200);
  // "again" ends at 5 and "gap" starts at 10, so 5 zeros lie between them: 13 bytes in all.
  EXPECT_EQ(stat("%2F43")["Hash"], node_.add(std::string("again\0\0\0\0\0gap", 13)));
  // Writes in flight together arrive in any order after the truncating
  // first: a piece ahead waits for the bytes before it (a stat meanwhile
  // sees the gap as zeros), one written ahead twice counts as written last.
  const std::string ordered = big.substr(0, 4000);
  ASSERT_EQ(piece(ordered.substr(0, 1000), 0, true).status, 200);
  ASSERT_EQ(piece(ordered.substr(3000), 3000, false).status, 200);
  ASSERT_EQ(piece("stale", 2000, false).status, 200);
  // Two gaps at once: bytes 1000 to 1999 and the 995 after "stale" are zeros, with the last
  // thousand already in place. The writes below first cover "stale" and the zeros behind it, then
  // close the remaining gap.
  EXPECT_EQ(stat("%2F43")["Hash"], node_.add(ordered.substr(0, 1000) + std::string(1000, '\0') + "stale" +
                                             std::string(995, '\0') + ordered.substr(3000)));
  ASSERT_EQ(piece(ordered.substr(2000, 1000), 2000, false).status, 200);
  ASSERT_EQ(piece(ordered.substr(1000, 1000), 1000, false).status, 200);
  EXPECT_EQ(stat("%2F43")["Hash"], node_.add(ordered));
  // A body larger than a few chunks waits in a file before it is written.
  const std::string large = chacha_bytes(5 * 1048576 + 3, "large body");
  ASSERT_EQ(piece(large, 0, true).status, 200);
  EXPECT_EQ(stat("%2F43")["Hash"], node_.add(large));
  // A truncating write where the last one ended empties what came before.
  ASSERT_EQ(piece("first", 0, true).status, 200);
  // Truncation takes effect before the write, so the 5 bytes of "first" are gone and the offset
  // leaves 5 zeros in their place.
  ASSERT_EQ(piece("second", 5, true).status, 200);
  EXPECT_EQ(stat("%2F43")["Hash"], node_.add(std::string("\0\0\0\0\0second", 11)));
  // Starts at the fourth piece and asks for a full one; only the 100 bytes that exist come back.
  const auto range = node_.post("cat?arg=" + cid + "&offset=" + std::to_string(3 * 1048592) + "&length=1048592");
  EXPECT_TRUE(range.body == big.substr(3 * 1048592));

  // rm, and the content stays readable by CID.
  const auto rm = node_.post("files/rm?arg=%2F42&recursive=true");
  EXPECT_EQ(rm.status, 200);
  EXPECT_EQ(rm.body, "");
  EXPECT_TRUE(node_.cat(cid) == big);
  const auto again = node_.post("files/rm?arg=%2F42&recursive=true");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "\"/42: file does not exist\"\n");
  // The reply has already begun with status 200, so the failure is told by a line in the body and
  // by the trailer. A caller that looks only at the status would take it for success.
  EXPECT_EQ(again.trailers.at("x-stream-error"), "can't remove some files");
  EXPECT_EQ(node_.post("files/rm?arg=%2F&recursive=true").body, "\"/: cannot delete root\"\n");
}

TEST_F(Api, MfsErrorsAreKubos) {
  const std::pair<std::string, std::string> errors[] = {
      {"files/write?arg=%2Fmissing&offset=0", "file does not exist"},
      {"files/write?arg=7&create=true", "paths must start with a leading slash"},
      {"files/write?arg=%2Fno%2Fparent&create=true", "file does not exist"},
      {"files/write?arg=%2F&create=true", "/ was not a file"},
      {"files/write?arg=%2Fx&create=true&offset=-1", "cannot have negative write offset"},
      {"files/stat?arg=%2Fmissing", "file does not exist"},
      {"files/flush?arg=%2Fmissing", "file does not exist"},
  };
  for (const auto& [query, message] : errors) {
    // Each request carries a data part, so the writes get past the check for a file argument and
    // fail on the path or option under test. The write after the loop leaves it out and gets the
    // earlier 400.
    const auto reply = node_.post(query, {{"data", std::nullopt, "x"}});
    EXPECT_EQ(reply.status, 500) << query;
    EXPECT_EQ(json::parse(reply.body)["Message"], message) << query;
  }
  const auto missing = node_.post("files/write?arg=%2F7&create=true");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "file argument 'data' is required\n");
  // With parents the folders appear; a folder is not removed without -r.
  EXPECT_EQ(node_.post("files/write?arg=%2Fa%2Fb&create=true&parents=true", {{"data", std::nullopt, "x"}}).status, 200);
  EXPECT_EQ(node_.post("files/stat?arg=%2Fa").json()["Type"], "directory");
  EXPECT_EQ(node_.post("files/rm?arg=%2Fa").body, "\"/a: path is a directory, use -r to remove directories\"\n");
  // `r` is the short name of recursive.
  EXPECT_EQ(node_.post("files/rm?arg=%2Fa&r=true").body, "");
}

// A connection the node has no thread or memory for is turned away; the
// node goes on serving once there is room again.
TEST_F(Api, ConnectionWithoutRoomForAThreadIsTurnedAway) {
  rlimit unlimited{};
  // The present limit is read first, so that it can be put back once the connections are gone.
  ASSERT_EQ(::prlimit(node_.pid(), RLIMIT_AS, nullptr, &unlimited), 0);
  std::ifstream status("/proc/" + std::to_string(node_.pid()) + "/status");
  std::uint64_t used_kib = 0;
  for (std::string line; std::getline(status, line);) {
    // Skips the 7 characters of "VmSize:". stoull passes over the blanks that follow and stops at
    // the unit, which is kB.
    if (line.rfind("VmSize:", 0) == 0) used_kib = std::stoull(line.substr(7));
  }
  ASSERT_GT(used_kib, 0u);
  // Room for some threads (each reserves its stack), far from 300.
  const rlimit tight{(used_kib + 200 * 1024) * 1024, unlimited.rlim_max};
  if (::prlimit(node_.pid(), RLIMIT_AS, &tight, nullptr) != 0) GTEST_SKIP() << "cannot limit the node's memory";
  boost::asio::io_context context;
  std::vector<boost::asio::ip::tcp::socket> idle;
  for (int i = 0; i < 300; ++i) {
    boost::asio::ip::tcp::socket socket(context);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::address_v4::loopback(), node_.port()}, ec);
    // The kernel can complete a connection before the node accepts it, so a refusal is not certain
    // here; if one comes, there are already enough connections.
    if (ec) break;
    idle.push_back(std::move(socket));
  }
  // Gives the node time to take up the waiting connections while memory is still short. Closing
  // them or raising the limit sooner would let it avoid the case under test.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  idle.clear();
  ASSERT_EQ(::prlimit(node_.pid(), RLIMIT_AS, &unlimited, nullptr), 0);
  HttpReply reply;
  // A connection that is cut off surfaces as an exception, which is reported here as a failure of
  // this step. The reply is declared outside because the macro puts its statement in a scope of
  // its own.
  ASSERT_NO_THROW(reply = node_.post("version?"));
  EXPECT_EQ(reply.status, 200);
}

// Clients that go silent give their connection back after the deadlines,
// here shortened to two seconds: one second of progress-free upload can
// happen to an honest client on a loaded machine (a sanitized suite beside
// a build).
class SilentClients : public ::testing::Test {
 protected:
  void SetUp() override { node_.start(); }
  // Opens a connection and sends nothing, so the caller decides how far its request gets.
  boost::asio::ip::tcp::socket connect() {
    boost::asio::ip::tcp::socket socket(context_);
    socket.connect({boost::asio::ip::address_v4::loopback(), node_.port()});
    return socket;
  }
  TempDir dir_;
  Node node_{dir_.path(), {{"ZARNU_TEST_IPFS_IDLE_SECONDS", "2"}}};
  boost::asio::io_context context_;
};

TEST_F(SilentClients, DoNotLockOthersOut) {
  // More than the node serves at once: some say nothing, some stop within
  // a header, one stops after a keep-alive request.
  std::vector<boost::asio::ip::tcp::socket> silent;
  for (int i = 0; i < 600; ++i) {
    silent.push_back(connect());
    // 200 of the 600 stop in the middle of the request line. The last index, 599, is not among
    // them, so the complete request below goes out on a connection that has sent nothing yet.
    if (i % 3 == 1) boost::asio::write(silent.back(), boost::asio::buffer(std::string("POST /api/v0/vers")));
  }
  boost::asio::write(silent.back(),
                     boost::asio::buffer(std::string("POST /api/v0/version HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                     std::to_string(node_.port()) + "\r\n\r\n")));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  // While the silent clients hold the places, a request may be cut off and throw; it is tried
  // again until their deadlines free one. 30 seconds leaves ample room beyond the 2-second
  // deadline.
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    try {
      status = node_.post("version?").status;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(status, 200);
}

TEST_F(SilentClients, OneThatStopsReadingLosesItsReply) {
  // Far more than the socket buffers on both sides are meant to hold, so the node cannot hand the
  // whole reply to the kernel and has to wait for this reader.
  const std::string data = chacha_bytes(16 * 1024 * 1024, "stalled reader");
  const std::string cid = node_.add(data);
  boost::asio::ip::tcp::socket socket(context_);
  socket.open(boost::asio::ip::tcp::v4());
  // Set between open and connect because TCP settles its window scaling while connecting. A small
  // receive buffer makes the node's sending stall early.
  socket.set_option(boost::asio::socket_base::receive_buffer_size(64 * 1024));
  socket.connect({boost::asio::ip::address_v4::loopback(), node_.port()});
  boost::asio::write(socket, boost::asio::buffer("POST /api/v0/cat?arg=" + cid + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                 std::to_string(node_.port()) + "\r\nConnection: close\r\n\r\n"));
  // Well past the deadline, with the kernel's buffers full.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  std::string raw;
  boost::system::error_code ec;
  boost::asio::read(socket, boost::asio::dynamic_buffer(raw), ec);
  // The raw bytes include headers and chunk framing, so fewer of them than the data alone proves
  // that content is missing. A plain chunked body would also end in a zero-size chunk, checked
  // next.
  EXPECT_LT(raw.size(), data.size());
  EXPECT_FALSE(raw.ends_with("0\r\n\r\n")) << "the whole reply arrived";
  // The node still serves.
  EXPECT_EQ(node_.cat(node_.add("still here")), "still here");
}

TEST_F(Api, ConcurrentRequestsAreSafe) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Sizes run from 5000 to 5709 without repeating between threads, and each thread has its
        // own seed and its own MFS path. An answer mixed up between clients therefore cannot
        // compare equal.
        const std::string data = chacha_bytes(5000 + t * 100 + i, "c" + std::to_string(t));
        const std::string path = "%2Ff" + std::to_string(t);
        if (node_.post("files/write?arg=" + path + "&create=true&truncate=true", {{"data", std::nullopt, data}})
                    .status != 200 ||
            node_.cat(node_.post("files/stat?arg=" + path).json()["Hash"]) != data ||
            node_.cat(node_.add(data)) != data) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// Adds and writes stream in from several clients while the node is
// killed; after a restart everything that was acknowledged is there.
TEST(Crash, SigkillLosesNothingAcknowledged) {
  TempDir dir;
  Node node(dir.path());
  node.start();
  // Guards the two lists below, which the client threads append to while the main thread counts.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> acknowledged;  // cid, data
  std::vector<std::pair<std::string, std::string>> written;       // mfs path, data
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        // Sizes from 1000 to 400999 bytes, so both single-chunk files and files with a root over
        // two leaves are caught by the kill: client 0 starts with 1000 bytes, client 3 with
        // 315187. The seed makes each file's content its own.
        const std::string data = chacha_bytes(static_cast<std::size_t>(1000 + (i * 7919 + t * 104729) % 400000),
                                              std::to_string(t) + "/" + std::to_string(i));
        try {
          const std::string cid = node.add(data);
          const std::string path = "%2Fc" + std::to_string(t) + "_" + std::to_string(i);
          // Unflushed on purpose: the 200 alone is taken as the promise that the bytes survive.
          const bool ok = node.post("files/write?arg=" + path + "&create=true&truncate=true&offset=0&flush=false",
                                    {{"data", std::nullopt, data}})
                              .status == 200;
          // Reached only when both requests were answered. If the node dies during the write, the
          // add before it is left out of the lists, so they hold nothing that was not
          // acknowledged.
          const std::lock_guard lock(mutex);
          acknowledged.emplace_back(cid, data);
          if (ok) written.emplace_back(path, data);
        } catch (const std::exception&) {
          // The node died during this request.
        }
      }
    });
  }
  // Killed once some requests have been answered and more are on the way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto answered = [&] {
    const std::lock_guard lock(mutex);
    return acknowledged.size();
  };
  while (answered() < 8 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Killed before the clients are told to stop, so that requests are still under way when it dies.
  // With the order reversed they could all have finished first.
  node.kill();
  stop = true;
  // After the joins no client can reach the restarted node, and the lists can be read without the
  // lock.
  for (auto& client : clients) client.join();
  ASSERT_FALSE(acknowledged.empty());
  node.start();
  for (const auto& [cid, data] : acknowledged) EXPECT_TRUE(node.cat(cid) == data) << cid;
  for (const auto& [path, data] : written) {
    // Looks up the path first and then reads the content by its CID, so both the MFS entry and its
    // blocks must have survived.
    EXPECT_TRUE(node.cat(node.post("files/stat?arg=" + path).json()["Hash"]) == data) << path;
  }
}

}  // namespace
}  // namespace zarnu_kubo::testing
