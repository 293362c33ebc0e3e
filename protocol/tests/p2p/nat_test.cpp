// Our nodes behind NATs (tests/support/netns.h), with the relay program on
// the public side: a keeper starts as the keeper daemon does (listens on
// every interface, asks the relay's AutoNAT server, reserves a slot on the
// relay unless public) and a client reaches it as a client connection
// does (through the relay, or at a public or discovered address).
//
//   keeper               client        outcome
//   NAT                  NAT           Private, reservation, circuit, DCUtR;
//                                      a request after the relay has gone
//   NAT                  public        the same
//   symmetric NAT        NAT           three failed attempts; requests pass
//                                      the relay
//   public               NAT           Public(address), reached directly
//   one NAT, one LAN     same          mDNS discovery, direct
#include <gtest/gtest.h>

#include "protocol/tests/p2p/behaviour_node.h"

namespace zarnu_protocol::p2p::testing {
namespace {

using libp2p::Multiaddr;
using libp2p::autonat::Reachability;
using zarnu::testing::NatMapping;
using zarnu::testing::NatWorldShape;

const auto* const sealed = ::testing::AddGlobalTestEnvironment(new zarnu::testing::LeaveHostNetwork);

struct Punch {
  const char* name;
  NatWorldShape shape;
  bool client_public;
  bool direct;  // the punch succeeds; otherwise three attempts fail
};

void PrintTo(const Punch& punch, std::ostream* out) { *out << punch.name; }

class NatPunch : public ::testing::TestWithParam<Punch> {};

TEST_P(NatPunch, KeeperBehindANatAndAClientThroughTheRelay) {
  ZARNU_REQUIRE_NETNS();
  const auto& c = GetParam();
  zarnu::testing::Topology topology;
  auto world = zarnu::testing::nat_world(topology, c.shape);
  ASSERT_TRUE(topology.ok()) << topology.error();
  RelayProgram relay(world.relay.host, world.relay.address);
  ASSERT_TRUE(relay.ready());
  BehaviourNode keeper(world.sites.at(0).host);
  BehaviourNode client(c.client_public ? world.public_hosts.at(0).host : world.sites.at(1).host);
  ASSERT_TRUE(keeper.ok() && client.ok()) << keeper.error() << client.error();

  auto status = start_keeper(keeper, relay);
  ASSERT_TRUE(status) << keeper.transcript();
  EXPECT_EQ(status->reachability, Reachability::Private) << keeper.transcript();

  // The client's way in: the circuit, until the keeper begins the upgrade.
  ASSERT_EQ(client.dial(circuit_to(relay, keeper.peer())), std::nullopt) << client.transcript();
  ASSERT_TRUE(client.wait_until([](const auto& r) { return count_of<libp2p::dcutr::RemoteInitiatedUpgrade>(r) > 0; }))
      << client.transcript();

  if (c.direct) {
    auto succeeded = [](const auto& r) { return count_of<libp2p::dcutr::UpgradeSucceeded>(r) > 0; };
    ASSERT_TRUE(client.wait_until(succeeded)) << client.transcript();
    ASSERT_TRUE(keeper.wait_until(succeeded)) << keeper.transcript();
    // With the relay gone, only the direct connection can carry it.
    relay.stop();
    EXPECT_EQ(client.request(keeper.peer()), answer_of(keeper.peer())) << client.transcript();
    auto used = client.connection_of(keeper.peer());
    ASSERT_TRUE(used);
    EXPECT_FALSE(used->is_relayed());
    EXPECT_TRUE(used->remote_address().to_string().starts_with("/ip4/" + world.sites.at(0).public_address + "/tcp/"));
  } else {
    ASSERT_TRUE(keeper.wait_until([](const auto& r) { return count_of<libp2p::dcutr::UpgradeFailed>(r) >= 3; }, 180s))
        << keeper.transcript();
    std::vector<std::size_t> attempts;
    for (const auto& e : keeper.record().dcutr) {
      if (auto* failed = std::get_if<libp2p::dcutr::UpgradeFailed>(&e)) attempts.push_back(failed->attempt);
    }
    EXPECT_EQ(attempts, (std::vector<std::size_t>{1, 2, 3})) << keeper.transcript();
    EXPECT_EQ(client.request(keeper.peer()), answer_of(keeper.peer())) << client.transcript();
    auto used = client.connection_of(keeper.peer());
    ASSERT_TRUE(used);
    EXPECT_TRUE(used->is_relayed());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Nat, NatPunch,
    ::testing::Values(Punch{"KeeperNatClientNat", {.sites = 2}, false, true},
                      Punch{"KeeperNatClientPublic", {.sites = 1, .public_hosts = 1}, true, true},
                      Punch{"KeeperSymmetricNatClientNat",
                            {.sites = 2, .site_mappings = {NatMapping::FullyRandom, NatMapping::PortPreserving}},
                            false,
                            false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Nat, PublicKeeperIsReachedAtTheAddressAutoNatFound) {
  ZARNU_REQUIRE_NETNS();
  zarnu::testing::Topology topology;
  auto world = zarnu::testing::nat_world(topology, {.sites = 1, .public_hosts = 1});
  ASSERT_TRUE(topology.ok()) << topology.error();
  RelayProgram relay(world.relay.host, world.relay.address);
  ASSERT_TRUE(relay.ready());
  const auto& public_host = world.public_hosts.at(0);
  BehaviourNode keeper(public_host.host), client(world.sites.at(0).host);
  ASSERT_TRUE(keeper.ok() && client.ok()) << keeper.error() << client.error();

  auto status = start_keeper(keeper, relay);
  ASSERT_TRUE(status) << keeper.transcript();
  EXPECT_EQ(status->reachability, Reachability::Public) << keeper.transcript();
  ASSERT_TRUE(status->address);
  EXPECT_EQ(*status->address, keeper.listen_address_at(public_host.address));
  EXPECT_EQ(keeper.record().reservations, 0u);

  client.add_address(keeper.peer(), *status->address);
  EXPECT_EQ(client.request(keeper.peer()), answer_of(keeper.peer())) << client.transcript();
  auto used = client.connection_of(keeper.peer());
  ASSERT_TRUE(used);
  EXPECT_FALSE(used->is_relayed());
}

TEST(Nat, NeighboursBehindOneNatFindEachOtherByMdns) {
  ZARNU_REQUIRE_NETNS();
  zarnu::testing::Topology topology;
  auto world = zarnu::testing::nat_world(topology, {.sites = 1, .hosts_per_site = 2});
  ASSERT_TRUE(topology.ok()) << topology.error();
  const auto& site = world.sites.at(0);
  BehaviourNode keeper(site.host);
  ASSERT_TRUE(keeper.ok()) << keeper.error();
  keeper.listen();
  // The client asks as it starts; the keeper answers where it listens.
  BehaviourNode client(site.neighbours.at(0).host);
  ASSERT_TRUE(client.ok()) << client.error();
  const auto on_lan = keeper.listen_address_at(site.host_address);
  ASSERT_TRUE(client.wait_until([&](const auto& r) {
    return std::ranges::any_of(
        r.discovered, [&](const auto& found) { return found.first == keeper.peer() && found.second == on_lan; });
  })) << client.transcript();
  EXPECT_EQ(client.request(keeper.peer()), answer_of(keeper.peer())) << client.transcript();
  auto used = client.connection_of(keeper.peer());
  ASSERT_TRUE(used);
  EXPECT_EQ(used->remote_address().without_peer(), on_lan);
}

}  // namespace
}  // namespace zarnu_protocol::p2p::testing
