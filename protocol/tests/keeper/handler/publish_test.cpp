// The identity publication against the Kubo-compatible node: the key it
// makes and keeps, the record it publishes, its failures, and the lock it
// holds meanwhile.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "protocol/src/keeper/handler/handler.h"
#include "protocol/src/keeper/identity/identity.h"
#include "protocol/tests/client/files/node_fixture.h"

namespace zarnu_protocol::keeper::testing {
namespace {

using handler::Handler;
using nlohmann::json;

groupcred::Randomness seed(std::uint8_t fill) {
  groupcred::Randomness r;
  r.fill(fill);
  return r;
}

libp2p::PeerId fresh_peer() {
  return libp2p::PeerId::from_public_key(libp2p::Ed25519PrivateKey::generate().public_key());
}

libp2p::Multiaddr address(const std::string& text) {
  auto parsed = libp2p::Multiaddr::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return *parsed;
}

class PublishTest : public client::files::testing::NodeFixture {
 protected:
  Handler make_handler(std::uint8_t key_seed) { return Handler(connected_ipfs(), handler::Clock(), seed(key_seed)); }

  // Publishes and hands back the console output of it.
  std::string publish(const Handler& h, const libp2p::PeerId& peer, const std::string& addr, bool relay) {
    ::testing::internal::CaptureStdout();
    auto done = run(h.publish_identity(peer, address(addr), relay));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(done.ok()) << done.error().text();
    return out;
  }

  std::vector<std::string> key_names() {
    std::vector<std::string> names;
    const json keys = node().post("key/list?").json();
    for (const auto& k : keys["Keys"]) names.push_back(k["Name"]);
    return names;
  }
  std::string key_id(const std::string& name) {
    const json keys = node().post("key/list?").json();
    for (const auto& k : keys["Keys"]) {
      if (k["Name"] == name) return k["Id"];
    }
    return "";
  }
  // The record the name points to now.
  identity::Identity record(const std::string& name) {
    const auto resolved = node().post("name/resolve?arg=" + name + "&recursive=true&nocache=true");
    EXPECT_EQ(resolved.status, 200) << resolved.body;
    const std::string bytes = node().cat(resolved.json()["Path"].get<std::string>());
    auto decoded = identity::decode(libp2p::as_bytes(bytes));
    EXPECT_TRUE(decoded.ok());
    return decoded.ok() ? *decoded : identity::Identity{};
  }
};

std::string public_params(std::uint8_t key_seed) {
  const auto bytes = groupcred::ServerSecretParams::generate(seed(key_seed)).public_params().serialize();
  return {bytes.begin(), bytes.end()};
}

TEST_F(PublishTest, TheFirstMakesTheKeyAndLaterOnesKeepItsName) {
  ASSERT_EQ(key_names(), std::vector<std::string>{"self"});
  const auto keeper = make_handler(1);
  EXPECT_FALSE(run(keeper.identity_cid()).has_value());

  const auto first_peer = fresh_peer();
  const auto line = publish(keeper, first_peer, "/ip4/127.0.0.1/tcp/4001", false);
  EXPECT_EQ(key_names(), (std::vector<std::string>{"self", "zarnu_keeper"}));
  const std::string name = key_id("zarnu_keeper");
  ASSERT_FALSE(name.empty());
  // The line names the key's IPNS name, not the record's CID.
  EXPECT_EQ(line, "Keeper | Identity - cid: " + name + "\n");
  EXPECT_EQ(run(keeper.identity_cid()), name);
  auto published = record(name);
  EXPECT_EQ(published.addr(), "/ip4/127.0.0.1/tcp/4001");
  EXPECT_FALSE(published.relay());
  EXPECT_EQ(published.id(), first_peer.to_base58());
  EXPECT_EQ(published.params(), public_params(1));

  // The next keeper start: a new peer id, maybe a relay; the same name and
  // the same keys.
  const auto second_peer = fresh_peer();
  const std::string relay = "/ip4/127.0.0.1/tcp/4002/p2p/" + fresh_peer().to_base58();
  publish(keeper, second_peer, relay, true);
  EXPECT_EQ(run(keeper.identity_cid()), name);
  published = record(name);
  EXPECT_EQ(published.addr(), relay);
  EXPECT_TRUE(published.relay());
  EXPECT_EQ(published.id(), second_peer.to_base58());
  EXPECT_EQ(published.params(), public_params(1));

  // A daemon restart: new keys, the node restarted, the same name.
  restart_node();
  const auto restarted = make_handler(2);
  publish(restarted, fresh_peer(), "/ip4/127.0.0.1/tcp/4001", false);
  EXPECT_EQ(run(restarted.identity_cid()), name);
  EXPECT_EQ(record(name).params(), public_params(2));
  EXPECT_EQ(key_names(), (std::vector<std::string>{"self", "zarnu_keeper"}));
}

TEST_F(PublishTest, OnlyTheExactKeyNameCounts) {
  for (const char* other : {"zarnu_keeper2", "Zarnu_keeper"}) {
    ASSERT_EQ(node().post(std::string("key/gen?arg=") + other).status, 200) << other;
  }
  const auto keeper = make_handler(1);
  publish(keeper, fresh_peer(), "/ip4/127.0.0.1/tcp/4001", false);
  EXPECT_EQ(key_names(), (std::vector<std::string>{"self", "Zarnu_keeper", "zarnu_keeper", "zarnu_keeper2"}));
  EXPECT_EQ(run(keeper.identity_cid()), key_id("zarnu_keeper"));
}

TEST_F(PublishTest, FailuresKeepTheEarlierName) {
  // No node started in this process: no API client.
  const Handler unstarted(detached_ipfs(), handler::Clock(), seed(1));
  ::testing::internal::CaptureStdout();
  auto never = run(unstarted.publish_identity(fresh_peer(), address("/ip4/127.0.0.1/tcp/4001"), false));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error().text(), "[E20003] start ipfs daemon process first");
  EXPECT_FALSE(run(unstarted.identity_cid()).has_value());

  // A node that has stopped since.
  const auto keeper = make_handler(1);
  publish(keeper, fresh_peer(), "/ip4/127.0.0.1/tcp/4001", false);
  const auto name = run(keeper.identity_cid());
  ASSERT_TRUE(name.has_value());
  node().kill();
  ::testing::internal::CaptureStdout();
  auto stopped = run(keeper.publish_identity(fresh_peer(), address("/ip4/127.0.0.1/tcp/4001"), false));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  restart_node();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().text().rfind("[E20004] ", 0), 0u) << stopped.error().text();
  EXPECT_EQ(run(keeper.identity_cid()), name);
}

// A publication holds the state's write lock from start to end: a
// credential asked for meanwhile is issued only after it. The "node" here
// takes connections and never answers, until it goes away.
TEST(PublishLock, ACredentialIssueWaitsForThePublication) {
  boost::asio::io_context io;
  auto silent = std::make_unique<boost::asio::ip::tcp::acceptor>(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto port = silent->local_endpoint().port();
  auto ipfs = zarnu_ipfs::IpfsBuilder().build();
  {
    auto peer = zarnu_ipfs::peer::Peer::from_multiaddr(address("/ip4/127.0.0.1/tcp/" + std::to_string(port)));
    ASSERT_TRUE(peer.ok());
    std::unique_lock guard(ipfs.slot()->lock);
    ipfs.slot()->peer = std::move(*peer);
  }
  const Handler keeper(ipfs, handler::Clock(), seed(1));
  std::vector<std::string> ended;

  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto done = co_await keeper.publish_identity(fresh_peer(), address("/ip4/127.0.0.1/tcp/4001"), false);
        ended.push_back(done.ok() ? "publication" : "publication failed");
      },
      boost::asio::detached);
  io.poll();  // the publication holds the lock and waits for its answer
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto issued = co_await keeper.handle_credential_request(fresh_peer());
        ended.push_back(issued.ok() ? "credential" : "credential failed");
      },
      boost::asio::detached);
  io.poll();
  EXPECT_TRUE(ended.empty()) << ended.front();

  silent.reset();  // the connection is refused: the key listing fails
  io.run();
  EXPECT_EQ(ended, (std::vector<std::string>{"publication failed", "credential"}));
}

}  // namespace
}  // namespace zarnu_protocol::keeper::testing
