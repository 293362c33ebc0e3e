#include "ipfs/src/peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "ipfs/src/error.h"
#include "tests/support/other_user.h"
#include "tools/kubo/tests/node_process.h"

namespace zarnu_ipfs::peer {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Runs one operation to its end. One context serves the whole program, as
// in the daemon: the client's pooled connections belong to it.
asio::io_context& context() {
  static asio::io_context io;
  return io;
}

template <typename T>
T run(asio::awaitable<T> operation) {
  asio::io_context& io = context();
  io.restart();
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(operation)); }, asio::detached);
  io.run();
  return std::move(*result);
}

Peer peer_at(const std::string& address) {
  auto multiaddr = libp2p::Multiaddr::parse(address);
  EXPECT_TRUE(multiaddr) << address;
  auto peer = Peer::from_multiaddr(*multiaddr);
  EXPECT_TRUE(peer) << address << ": " << peer.error().text();
  return std::move(*peer);
}

TEST(PeerAddress, BaseAddressFromTheApiMultiaddr) {
  struct Case {
    const char* address;
    const char* base;  // or the error text
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/5001", "http://127.0.0.1:5001/api/v0"},
      {"/ip6/::1/tcp/5001", "http://[::1]:5001/api/v0"},
      {"/dns4/node.example/tcp/5001/https", "https://node.example:5001/api/v0"},
      {"/tcp/5001/ip4/127.0.0.1", "http://127.0.0.1:5001/api/v0"},
      {"/ip4/127.0.0.1/tcp/5001/tcp/6001", "http://127.0.0.1:6001/api/v0"},
      {"/ip4/127.0.0.1/tcp/5001/http", "http://127.0.0.1:5001/api/v0"},
      {"/ip4/127.0.0.1/udp/5001", "[E21000] invalid multiaddr"},
      {"/ip4/127.0.0.1/tcp/5001/p2p-circuit", "http://127.0.0.1:5001/api/v0"},
      {"/p2p-circuit/ip4/127.0.0.1/tcp/5001", "[E21000] invalid multiaddr"},
      {"/dnsaddr/example/tcp/5001", "[E21000] invalid multiaddr"},
      {"/tcp/5001/http", "[E21000] invalid multiaddr"},
      {"/tcp/5001/udp/4/ip4/127.0.0.1", "[E21000] invalid multiaddr"},
  };
  for (const auto& c : cases) {
    auto multiaddr = libp2p::Multiaddr::parse(c.address);
    ASSERT_TRUE(multiaddr) << c.address;
    auto peer = Peer::from_multiaddr(*multiaddr);
    EXPECT_EQ(peer ? peer->base().text() : peer.error().text(), c.base) << c.address;
  }
  // A DNS name that cannot be the host of a URI is refused in that range.
  auto odd = Peer::from_multiaddr(*libp2p::Multiaddr::parse("/dns4/a b@c/tcp/5001"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text().rfind("[E21000] ", 0), 0u);
}

TEST(PeerAddress, MakeReadsTheRepositoryConfig) {
  zarnu_kubo::testing::TempDir dir;
  const auto path = (dir.path() / "config").string();
  EXPECT_EQ(Peer::make(path).error().text(), "[E20100] No such file or directory (os error 2)");
  std::ofstream(path) << R"({"Addresses": {"API": "/ip4/127.0.0.1/tcp/5011"}})";
  auto peer = Peer::make(path);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->base().text(), "http://127.0.0.1:5011/api/v0");
}

TEST(PeerQuery, FormEncoding) {
  EXPECT_EQ(form_encode("/42"), "%2F42");
  EXPECT_EQ(form_encode("aZ09*-._"), "aZ09*-._");
  EXPECT_EQ(form_encode("a b+c&d=e~"), "a+b%2Bc%26d%3De%7E");
  EXPECT_EQ(form_encode("\xc3\xa9\x01"), "%C3%A9%01");
  EXPECT_EQ(query({}), "");
  EXPECT_EQ(query({{"arg", "/7"}, {"create", "true"}}), "arg=%2F7&create=true");
}

// Accepts loopback connections on a thread of its own and hands each to
// `take` on that thread, until it is stopped.
class LocalAcceptor {
 public:
  explicit LocalAcceptor(std::function<void(tcp::socket)> take)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), take_(std::move(take)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stop_) return;
        take_(std::move(socket));
      }
    });
  }
  ~LocalAcceptor() { stop(); }
  LocalAcceptor(const LocalAcceptor&) = delete;
  LocalAcceptor& operator=(const LocalAcceptor&) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    asio::io_context io;
    tcp::socket poke(io);
    boost::system::error_code ignored;
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string address() const { return "/ip4/127.0.0.1/tcp/" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::function<void(tcp::socket)> take_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An HTTP server that records each request and answers with the next
// canned raw reply, one request per connection.
class RecordingServer {
 public:
  struct Request {
    std::string target;
    std::string content_type;
    std::string body;
  };

  explicit RecordingServer(std::deque<std::string> replies) : replies_(std::move(replies)) {}

  std::string address() const { return acceptor_.address(); }
  std::vector<Request> requests() {
    std::lock_guard guard(lock_);
    return requests_;
  }

 private:
  void answer(tcp::socket socket) {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    std::string reply;
    {
      std::lock_guard guard(lock_);
      requests_.push_back(
          {std::string(request.target()), std::string(request[http::field::content_type]), request.body()});
      if (!replies_.empty()) {
        reply = replies_.front();
        replies_.pop_front();
      }
    }
    asio::write(socket, asio::buffer(reply), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  std::mutex lock_;
  std::deque<std::string> replies_;
  std::vector<Request> requests_;
  // Last: it stops before what it answers from goes.
  LocalAcceptor acceptor_{[this](tcp::socket socket) { answer(std::move(socket)); }};
};

std::string reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nConnection: close\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string kOk = reply(200, "");

TEST(PeerRequests, TargetsQueriesAndBodiesAreFixed) {
  RecordingServer server({reply(200, R"({"Name":"QmX","Hash":"QmX","Size":"3"})"), kOk, kOk, kOk,
                          reply(200, R"({"Hash":"QmY","Size":5,"CumulativeSize":60,"Blocks":1,"Type":"file"})"), kOk,
                          reply(200, R"({"Name":"k","Id":"k51"})"), reply(200, R"({"Keys":null})"),
                          reply(200, R"({"Name":"k51","Value":"/ipfs/QmX"})"), reply(200, R"({"Path":"/ipfs/QmX"})"),
                          kOk, kOk, reply(200, R"({"Path":"/ipfs/QmX"})"), kOk});
  Peer peer = peer_at(server.address());
  auto added = run(peer.basic.add("abc"));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->hash, "QmX");
  EXPECT_EQ(added->size, "3");
  ASSERT_TRUE(run(peer.basic.cat_range("QmC", 2097184, 1048592)));
  ASSERT_TRUE(run(peer.basic.cat("/ipfs/Qm C")));
  ASSERT_TRUE(run(peer.files.write("/7", 0, true, std::string("\0\1\2", 3))));
  auto stat = run(peer.files.stat("/7"));
  ASSERT_TRUE(stat) << stat.error().text();
  EXPECT_EQ(stat->hash, "QmY");
  EXPECT_EQ(stat->size, 5u);
  EXPECT_EQ(stat->cumulative_size, 60u);
  ASSERT_TRUE(run(peer.files.flush("/7")));
  auto generated = run(peer.key.gen("zarnu keeper"));
  ASSERT_TRUE(generated);
  EXPECT_EQ(generated->id, "k51");
  auto keys = run(peer.key.list());
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_TRUE(keys->empty());
  auto published = run(peer.name.publish("/ipfs/QmX", "zarnu keeper"));
  ASSERT_TRUE(published);
  EXPECT_EQ(published->value, "/ipfs/QmX");
  auto resolved = run(peer.name.resolve("/ipns/k51"));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, "/ipfs/QmX");
  ASSERT_TRUE(run(peer.files.rm("/7")));
  ASSERT_TRUE(run(peer.basic.cat("/ipfs/QmX", std::chrono::seconds(60))));
  ASSERT_TRUE(run(peer.name.resolve("/ipns/k51", std::chrono::seconds(60))));
  ASSERT_TRUE(run(peer.basic.cat_range("/ipfs/QmX", 0, 65537, std::chrono::seconds(60))));

  const auto requests = server.requests();
  const char* targets[] = {
      "/api/v0/add?",
      "/api/v0/cat?arg=QmC&offset=2097184&length=1048592",
      "/api/v0/cat?arg=%2Fipfs%2FQm+C",
      "/api/v0/files/write?arg=%2F7&create=true&truncate=true&offset=0&flush=false",
      "/api/v0/files/stat?arg=%2F7",
      "/api/v0/files/flush?arg=%2F7",
      "/api/v0/key/gen?arg=zarnu+keeper&type=ed25519&size=256",
      "/api/v0/key/list?",
      "/api/v0/name/publish?arg=%2Fipfs%2FQmX&resolve=true&lifetime=24h&key=zarnu+keeper",
      "/api/v0/name/resolve?arg=%2Fipns%2Fk51&recursive=true&nocache=true",
      "/api/v0/files/rm?arg=%2F7&recursive=true",
      "/api/v0/cat?arg=%2Fipfs%2FQmX&timeout=60s",
      "/api/v0/name/resolve?arg=%2Fipns%2Fk51&recursive=true&nocache=true&timeout=60s",
      "/api/v0/cat?arg=%2Fipfs%2FQmX&offset=0&length=65537&timeout=60s",
  };
  ASSERT_EQ(requests.size(), std::size(targets));
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].target, targets[i]);

  // One part, named as the operation requires, bytes unchanged, no file name.
  for (const auto& [index, name, bytes] :
       {std::tuple<int, std::string, std::string>{0, "path", "abc"}, {3, "data", std::string("\0\1\2", 3)}}) {
    const auto& request = requests[static_cast<std::size_t>(index)];
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_EQ(request.content_type.rfind(prefix, 0), 0u) << request.content_type;
    const std::string boundary = request.content_type.substr(prefix.size());
    EXPECT_EQ(request.body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                                "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary +
                                "--\r\n");
  }
  EXPECT_TRUE(requests[1].body.empty());
}

TEST(PeerRequests, AnswersThatCannotBeUsed) {
  struct Case {
    const char* what;
    std::string raw;
    const char* text;
    bool cat = false;                                   // a cat (a body as it comes) rather than a stat (a record)
    std::optional<std::uint64_t> range = std::nullopt;  // a cat of this many bytes from 0
  };
  const std::string longer_than_asked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n";
  // Announced, not sent: the length alone is refused.
  const std::string huge_record =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
      "Content-Length: 16777217\r\n\r\n{";
  const std::string stream_error =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Stream-Error\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n0\r\nX-Stream-Error: context canceled\r\n\r\n";
  const Case cases[] = {
      {"Kubo's error reply", reply(500, R"({"Message":"file does not exist","Code":0,"Type":"error"})"),
       "api returned error `[0] file does not exist`"},
      {"a non-200 body that is no error reply", reply(404, "404 page not found"),
       "ipfs client error `api returned an unknown error `404 page not found``"},
      {"a non-200 body that is not UTF-8", reply(500, "\xff\xfe"),
       "ipfs client error `utf8 decoding error `the error body is not UTF-8``"},
      {"a 200 reply without the record's member", reply(200, R"({"Hash":"QmY"})"),
       "ipfs client error `json decoding error `missing field `Size```"},
      {"a 200 reply of another type", reply(200, R"({"Hash":"QmY","Size":"5"})"),
       "ipfs client error `json decoding error `invalid type for field `Size```"},
      {"a 200 reply that is no JSON", reply(200, "nope"), nullptr},
      {"a stream error after the 200", stream_error,
       "ipfs client error `api returned an error while streaming `context canceled``", true},
      // A node that sends more than was asked for, or without end, does
      // not fill our memory.
      {"a range longer than asked", longer_than_asked, "ipfs client error `api reply longer than 5 bytes`", true, 5},
      {"a record past the reply bound", huge_record, "ipfs client error `api reply longer than 16777216 bytes`"},
  };
  for (const auto& c : cases) {
    RecordingServer server({c.raw});
    Peer peer = peer_at(server.address());
    std::optional<Error> error;
    if (c.range) {
      auto body = run(peer.basic.cat_range("QmX", 0, *c.range));
      if (!body) error = body.error();
    } else if (c.cat) {
      auto body = run(peer.basic.cat("QmX"));
      if (!body) error = body.error();
    } else {
      auto stat = run(peer.files.stat("/1"));
      if (!stat) error = stat.error();
    }
    ASSERT_TRUE(error) << c.what;
    if (c.text) {
      EXPECT_EQ(error->text(), c.text) << c.what;
    } else {
      EXPECT_EQ(error->text().rfind("ipfs client error `json decoding error `", 0), 0u) << c.what;
    }
  }
}

TEST(PeerRequests, NoNodeAndHttpsAreTransportErrors) {
  const auto port = zarnu_kubo::testing::free_port();
  Peer peer = peer_at("/ip4/127.0.0.1/tcp/" + std::to_string(port));
  auto refused = run(peer.basic.cat("QmX"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("transport error `", 0), 0u) << refused.error().text();
  EXPECT_NE(refused.error().text().find("refused"), std::string::npos) << refused.error().text();
  EXPECT_EQ(refused.error().text().back(), '`');

  Peer secure = peer_at("/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/https");
  auto https = run(secure.files.flush("/1"));
  ASSERT_FALSE(https);
  EXPECT_EQ(https.error().text().rfind("transport error `", 0), 0u);
}

// Another account may hold the node's port while the node is stopped: a
// request to it ends before its first byte, as the foreign node, and
// nothing of it is kept for the next request.
TEST(PeerRequests, AServerOfAnotherAccountIsSentNothing) {
  ZARNU_REQUIRE_ROOT();
  const std::uint16_t taken = zarnu_kubo::testing::free_port();
  const std::string port = std::to_string(taken);
  zarnu::testing::ListenerAs holder(zarnu::testing::kNobody, "127.0.0.1", taken);
  ASSERT_EQ(holder.error(), 0);
  Peer peer = peer_at("/ip4/127.0.0.1/tcp/" + port);
  for (int i = 0; i < 2; ++i) {
    auto added = run(peer.basic.add("the user's secret"));
    ASSERT_FALSE(added) << i;
    EXPECT_TRUE(added.error().foreign()) << i;
    const auto shown = error::Error::api(added.error());
    EXPECT_EQ(shown.kind(), error::ErrorKind::Foreign) << i;
    EXPECT_EQ(shown.text(), "[E20007] another ipfs node answers at http://127.0.0.1:" + port +
                                "/api/v0: its uid is 65534, the daemon's uid is " + std::to_string(::geteuid()))
        << i;
  }
  EXPECT_EQ(holder.end(), "");
}

// A node that takes requests and never answers them (it searches its
// network for content that no peer serves, or it is stuck): each bounded
// operation is given up after its bound, as a timeout that says so.
TEST(PeerRequests, ABoundGivesUpANodeThatNeverAnswers) {
  std::mutex lock;
  std::vector<tcp::socket> held;
  LocalAcceptor silent([&](tcp::socket socket) {
    std::lock_guard guard(lock);
    held.push_back(std::move(socket));
  });
  Peer peer = peer_at(silent.address());
  const std::chrono::milliseconds bound(200);
  auto failure_of = [](const auto& result) -> std::optional<Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::optional<Error> failures[] = {
      failure_of(run(peer.basic.cat_range("QmX", 0, 16, std::nullopt, bound))),
      failure_of(run(peer.files.write("/7", 0, true, "abc", bound))),
      failure_of(run(peer.files.flush("/7", bound))),
      failure_of(run(peer.files.stat("/7", bound))),
      failure_of(run(peer.files.rm("/7", bound))),
  };
  for (std::size_t i = 0; i < std::size(failures); ++i) {
    ASSERT_TRUE(failures[i]) << i;
    EXPECT_EQ(failures[i]->text(), "transport error `no answer within 200 ms`") << i;
    EXPECT_TRUE(failures[i]->timed_out()) << i;
    const auto api = error::Error::api(*failures[i]);
    EXPECT_EQ(api.kind(), error::ErrorKind::ApiTimeout) << i;
    EXPECT_EQ(api.text(), "[E20004] transport error `no answer within 200 ms`") << i;
  }
  silent.stop();
  held.clear();
}

// Against the Kubo-compatible node: every operation, and a range read of
// more than 64 MiB in one answer.
TEST(PeerAgainstNode, EveryOperation) {
  zarnu_kubo::testing::TempDir dir;
  zarnu_kubo::testing::Node node(dir.path());
  node.start();
  Peer peer = peer_at("/ip4/127.0.0.1/tcp/" + std::to_string(node.port()));

  const std::string big = zarnu_kubo::testing::chacha_bytes((64u << 20) + 12345, "peer test");
  auto added = run(peer.basic.add(big));
  ASSERT_TRUE(added) << added.error().text();
  auto whole = run(peer.basic.cat(added->hash));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_TRUE(*whole == big);
  auto range = run(peer.basic.cat_range(added->hash, 1000, big.size()));
  ASSERT_TRUE(range) << range.error().text();
  EXPECT_EQ(range->size(), big.size() - 1000);  // past the end: what exists
  EXPECT_TRUE(*range == big.substr(1000));

  ASSERT_TRUE(run(peer.files.write("/9", 0, true, "hello world")));
  ASSERT_TRUE(run(peer.files.write("/9", 6, false, "there")));
  ASSERT_TRUE(run(peer.files.flush("/9")));
  auto stat = run(peer.files.stat("/9"));
  ASSERT_TRUE(stat) << stat.error().text();
  EXPECT_EQ(stat->size, 11u);
  EXPECT_EQ(stat->type, "file");
  auto content = run(peer.basic.cat("/ipfs/" + stat->hash));
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "hello there");
  ASSERT_TRUE(run(peer.files.rm("/9")));
  auto gone = run(peer.files.stat("/9"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "api returned error `[0] file does not exist`");

  auto key = run(peer.key.gen("keeper"));
  ASSERT_TRUE(key) << key.error().text();
  auto keys = run(peer.key.list());
  ASSERT_TRUE(keys);
  EXPECT_TRUE(
      std::any_of(keys->begin(), keys->end(), [&](const KeyPair& k) { return k.name == "keeper" && k.id == key->id; }));
  auto published = run(peer.name.publish("/ipfs/" + added->hash, "keeper"));
  ASSERT_TRUE(published) << published.error().text();
  EXPECT_EQ(published->name, key->id);
  auto resolved = run(peer.name.resolve(key->id));
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_EQ(*resolved, "/ipfs/" + added->hash);
  node.kill();
}

// A kept connection is watched by the event loop that made it: a caller on
// another loop that took it would wait for that loop to run, so it makes
// its own instead. Here the first loop is held up for good by a job of its
// own, and the second caller still gets its answer.
TEST(PeerAgainstNode, AKeptConnectionServesOnlyTheLoopThatMadeIt) {
  zarnu_kubo::testing::TempDir dir;
  zarnu_kubo::testing::Node node(dir.path());
  node.start();
  // Made before the client, so that it outlives the connection kept for it.
  asio::io_context first;
  Peer peer = peer_at("/ip4/127.0.0.1/tcp/" + std::to_string(node.port()));

  auto work = asio::make_work_guard(first);
  std::thread first_thread([&first] { first.run(); });
  auto list = [&peer]() -> asio::awaitable<bool> { co_return (co_await peer.key.list()).ok(); };
  ASSERT_TRUE(asio::co_spawn(first, list(), asio::use_future).get());  // its connection is now kept

  std::promise<void> release;
  auto released = release.get_future().share();
  asio::post(first, [released] { released.wait(); });
  // Should the second caller wait on the first loop, the loop is let go
  // after a while, so that the test ends and shows the order.
  std::atomic<bool> answered{false};
  std::atomic<bool> let_go{false};
  std::thread failsafe([&] {
    for (int i = 0; i < 600 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    let_go = true;
    release.set_value();
  });
  auto second = run(peer.key.list());
  answered = true;
  EXPECT_TRUE(second) << second.error().text();
  EXPECT_FALSE(let_go) << "the second caller waited for the first loop";
  failsafe.join();
  work.reset();
  first_thread.join();
}

// Answers every request with an empty key list and keeps the connection
// open for the next, counting the connections it took.
class KeepAliveServer {
 public:
  ~KeepAliveServer() {
    acceptor_.stop();
    // Each connection ends when its client closes it.
    for (auto& connection : connections_) connection.join();
  }

  std::string address() const { return acceptor_.address(); }
  std::size_t accepted() const { return accepted_; }

 private:
  void serve(tcp::socket accepted) {
    ++accepted_;
    connections_.emplace_back([socket = std::move(accepted)]() mutable {
      beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> request;
        boost::system::error_code failed;
        http::read(socket, buffer, request, failed);
        if (failed) return;
        const std::string body = R"({"Keys":[]})";
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        asio::write(socket, asio::buffer(reply), failed);
        if (failed) return;
      }
    });
  }

  std::atomic<std::size_t> accepted_{0};
  std::vector<std::thread> connections_;
  LocalAcceptor acceptor_{[this](tcp::socket socket) { serve(std::move(socket)); }};
};

// Chunk writes and fetches ahead take the event loops in turn, one per
// logical processor, however many that is: each loop's kept connection is
// still there when its turn comes round, so a loop opens one connection,
// not one per request.
TEST(PeerPool, EveryLoopOfManyKeepsItsConnectionForItsNextTurn) {
  KeepAliveServer server;
  // Made before the client, so that they outlive the connections kept for
  // them.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int i = 0; i < 24; ++i) loops.push_back(std::make_unique<asio::io_context>());
  Peer peer = peer_at(server.address());
  auto list = [&peer]() -> asio::awaitable<bool> { co_return (co_await peer.key.list()).ok(); };
  for (int round = 0; round < 4; ++round) {
    for (auto& loop : loops) {
      auto listed = asio::co_spawn(*loop, list(), asio::use_future);
      loop->restart();
      loop->run();
      ASSERT_TRUE(listed.get());
    }
  }
  EXPECT_EQ(server.accepted(), loops.size());
}

}  // namespace
}  // namespace zarnu_ipfs::peer
