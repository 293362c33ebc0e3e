// Our nodes and js-libp2p (libp2p/interop) in network namespaces, with the
// relay program on the public side: a js peer behind a NAT begins DCUtR
// with our client, our keeper behind a NAT begins it with a js client, and
// each exchange runs to its end (js leaves out private addresses, so these
// need addresses as the public side sees them); and what our AutoNAT
// client makes of js's server.
#include <gtest/gtest.h>

#include "libp2p/tests/transport/node_peer.h"
#include "protocol/tests/p2p/behaviour_node.h"

namespace zarnu_protocol::p2p::testing {
namespace {

using libp2p::Multiaddr;
using libp2p::PeerId;

const auto* const sealed = ::testing::AddGlobalTestEnvironment(new zarnu::testing::LeaveHostNetwork);

// The js peer's first line: its peer id, and its addresses.
struct JsHello {
  PeerId peer;
  std::vector<Multiaddr> addresses;
  std::string line;
};
std::optional<JsHello> hello_of(libp2p::testing::NodePeer& js) {
  auto line = js.next_line(60s);
  if (!line || !line->contains("peer")) return std::nullopt;
  JsHello hello{PeerId::from_base58((*line)["peer"].get<std::string>()).value(), {}, line->dump()};
  for (const auto& a : (*line)["addrs"]) hello.addresses.push_back(Multiaddr::parse(a.get<std::string>()).value());
  return hello;
}

// What ended the first exchange after it began: success, or a failure
// whose reason is not the exchange's own (a message that did not come or
// did not read), so that both sides spoke it to its end.
void expect_exchange_completed(const BehaviourNode::Record& r, const std::string& transcript) {
  auto outcome = std::ranges::find_if(r.dcutr, [](const auto& e) {
    return std::holds_alternative<libp2p::dcutr::UpgradeSucceeded>(e) ||
           std::holds_alternative<libp2p::dcutr::UpgradeFailed>(e);
  });
  ASSERT_NE(outcome, r.dcutr.end()) << transcript;
  if (auto* failed = std::get_if<libp2p::dcutr::UpgradeFailed>(&*outcome)) {
    for (const char* own : {"CONNECT", "SYNC", "stream"}) {
      EXPECT_FALSE(failed->reason.starts_with(own)) << failed->reason << "\n" << transcript;
    }
  }
}

TEST(NatInterop, JsBehindANatBeginsDcutrWithOurClient) {
  ZARNU_REQUIRE_NETNS();
  zarnu::testing::Topology topology;
  auto world = zarnu::testing::nat_world(topology, {.sites = 2});
  ASSERT_TRUE(topology.ok()) << topology.error();
  RelayProgram relay(world.relay.host, world.relay.address);
  ASSERT_TRUE(relay.ready());
  libp2p::testing::NodePeer js("dcutr_peer.mjs", {"listen", relay.address().to_string()},
                               world.sites.at(0).host.command({}));
  auto hello = hello_of(js);
  ASSERT_TRUE(hello) << "the js peer did not start";
  BehaviourNode client(world.sites.at(1).host);
  ASSERT_TRUE(client.ok()) << client.error();

  ASSERT_EQ(client.dial(circuit_to(relay, hello->peer)), std::nullopt) << client.transcript();
  ASSERT_TRUE(client.wait_until([&](const auto& r) {
    return std::ranges::any_of(r.dcutr, [&](const auto& e) {
      auto* begun = std::get_if<libp2p::dcutr::RemoteInitiatedUpgrade>(&e);
      return begun && begun->peer == hello->peer;
    });
  })) << client.transcript();
  ASSERT_TRUE(client.wait_until([](const auto& r) {
    return count_of<libp2p::dcutr::UpgradeSucceeded>(r) + count_of<libp2p::dcutr::UpgradeFailed>(r) > 0;
  })) << client.transcript();
  expect_exchange_completed(client.record(), client.transcript());
}

TEST(NatInterop, OurKeeperBehindANatBeginsDcutrWithAJsClient) {
  ZARNU_REQUIRE_NETNS();
  zarnu::testing::Topology topology;
  auto world = zarnu::testing::nat_world(topology, {.sites = 1, .public_hosts = 1});
  ASSERT_TRUE(topology.ok()) << topology.error();
  RelayProgram relay(world.relay.host, world.relay.address);
  ASSERT_TRUE(relay.ready());
  BehaviourNode keeper(world.sites.at(0).host);
  ASSERT_TRUE(keeper.ok()) << keeper.error();
  auto status = start_keeper(keeper, relay);
  ASSERT_TRUE(status) << keeper.transcript();
  EXPECT_EQ(status->reachability, libp2p::autonat::Reachability::Private) << keeper.transcript();

  libp2p::testing::NodePeer js("dcutr_peer.mjs", {"dial", circuit_to(relay, keeper.peer()).to_string()},
                               world.public_hosts.at(0).host.command({}));
  auto hello = hello_of(js);
  ASSERT_TRUE(hello) << "the js peer did not start";
  ASSERT_TRUE(keeper.wait_until([&](const auto& r) {
    return std::ranges::any_of(r.dcutr, [&](const auto& e) {
      auto* begun = std::get_if<libp2p::dcutr::InitiatedUpgrade>(&e);
      return begun && begun->peer == hello->peer && begun->attempt == 1;
    });
  })) << keeper.transcript();
  ASSERT_TRUE(keeper.wait_until([](const auto& r) {
    return count_of<libp2p::dcutr::UpgradeSucceeded>(r) + count_of<libp2p::dcutr::UpgradeFailed>(r) > 0;
  })) << keeper.transcript();
  expect_exchange_completed(keeper.record(), keeper.transcript());
}

// js-libp2p 3.5.2's AutoNAT server dials the asker back through the
// connection it already has to it, which is the one the request came on,
// and closes that connection before it writes its answer. Our client
// takes the lost connection as no answer: the status stays Unknown, never
// Private.
TEST(NatInterop, OurAutoNatClientTakesJsClosingTheConnectionAsNoAnswer) {
  ZARNU_REQUIRE_NETNS();
  zarnu::testing::Topology topology;
  auto world = zarnu::testing::nat_world(topology, {.sites = 0, .public_hosts = 1});
  ASSERT_TRUE(topology.ok()) << topology.error();
  libp2p::testing::NodePeer js("autonat_peer.mjs", {"server", "--listen", "/ip4/0.0.0.0/tcp/0"},
                               world.relay.host.command({}));
  auto hello = hello_of(js);
  ASSERT_TRUE(hello) << "the js peer did not start";
  // js names only its loopback address until it has confirmed a public
  // one; it listens on every interface, so its port is the same there.
  std::optional<Multiaddr> server;
  for (const auto& a : hello->addresses) {
    if (auto port = a.find(libp2p::Protocol::Tcp)) {
      server = Multiaddr::parse("/ip4/" + world.relay.address + "/tcp/" + std::to_string(*port->port())).value();
    }
  }
  ASSERT_TRUE(server) << hello->line;
  BehaviourNode ours(world.public_hosts.at(0).host);
  ASSERT_TRUE(ours.ok()) << ours.error();
  ours.listen();
  ours.add_autonat_server(server->with(libp2p::Component::p2p(hello->peer)));
  ASSERT_TRUE(ours.wait_until([](const auto& r) { return !r.probes.empty(); })) << ours.transcript();
  const auto probe = ours.record().probes.front();
  EXPECT_EQ(probe.server, hello->peer);
  EXPECT_EQ(probe.outcome, libp2p::autonat::Outcome::NoAnswer) << ours.transcript();
  EXPECT_EQ(probe.status.reachability, libp2p::autonat::Reachability::Unknown);
  EXPECT_TRUE(ours.record().nat_changes.empty()) << ours.transcript();
}

}  // namespace
}  // namespace zarnu_protocol::p2p::testing
