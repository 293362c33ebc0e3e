// The behaviour of every node, in network namespaces of its own (it runs
// mDNS): one event stream over the six parts, taken in field order with
// the swarm's own last; mDNS that cannot be set up fails it with E31002;
// and hole punching between two of our nodes without NAT, after which
// requests go over the direct connection.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include "protocol/tests/p2p/behaviour_node.h"

namespace zarnu_protocol::p2p::testing {
namespace {

using libp2p::Multiaddr;

const auto* const sealed = ::testing::AddGlobalTestEnvironment(new zarnu::testing::LeaveHostNetwork);

bool starts_with(const std::string& text, const std::string& prefix) { return text.starts_with(prefix); }

TEST(Behaviour, OneEventStreamTakesThePartsInFieldOrder) {
  ZARNU_REQUIRE_NETNS();
  zarnu::testing::Topology topology;
  auto lan = zarnu::testing::two_hosts_on_lan(topology);
  ASSERT_TRUE(topology.ok()) << topology.error();
  BehaviourNode a(lan.a);
  ASSERT_TRUE(a.ok()) << a.error();
  a.listen();
  // b's events wait untaken; its first probe ends at once (nobody to ask).
  BehaviourNode::Options untaken;
  untaken.pump = false;
  untaken.config.autonat.boot_delay = std::chrono::seconds(0);
  BehaviourNode b(lan.b, untaken);
  ASSERT_TRUE(b.ok()) << b.error();
  b.add_address(a.peer(), a.listen_address_at(lan.a_address));
  b.call([&] {
    Request ping;
    ping.mutable_pass()->set_content("ping");
    return b.behaviour()->zarnu->send_request(a.peer(), std::move(ping));
  });
  // Once the answer is there, b holds events of AutoNAT, of the
  // request-response part and of the swarm itself (its connection came
  // first).
  boost::asio::co_spawn(
      b.thread().context(), [&]() -> boost::asio::awaitable<void> { co_await b.behaviour()->zarnu->wait_event(); },
      boost::asio::use_future)
      .get();

  struct Taken {
    std::size_t part;
    std::string form;
  };
  auto taken = b.call([&] {
    std::vector<Taken> out;
    while (auto e = b.behaviour()->poll_event()) out.push_back({e->index(), debug_form(*e)});
    return out;
  });
  std::string forms;
  for (const auto& t : taken) forms += "  " + t.form + "\n";
  // Everything that waited comes part by part, in field order.
  EXPECT_TRUE(std::ranges::is_sorted(taken, {}, &Taken::part)) << forms;
  auto first_of = [&](std::size_t part) -> std::string {
    auto it = std::ranges::find(taken, part, &Taken::part);
    return it == taken.end() ? std::string() : it->form;
  };
  EXPECT_TRUE(starts_with(first_of(0), "AutoNat(OutboundProbe { server: None, outcome: NoServer")) << forms;
  EXPECT_TRUE(
      starts_with(first_of(5), "Zarnu(Message { peer: " + a.peer().to_base58() + ", message: Response { request_id: "))
      << forms;
  EXPECT_TRUE(starts_with(first_of(6), "ConnectionEstablished { peer_id: " + a.peer().to_base58())) << forms;
}

TEST(Behaviour, MdnsThatCannotBeSetUpFailsItWithE31002) {
  ZARNU_REQUIRE_NETNS();
  zarnu::testing::Topology topology;
  auto lan = zarnu::testing::two_hosts_on_lan(topology);
  ASSERT_TRUE(topology.ok()) << topology.error();
  // Port 5353 held without sharing inside the namespace.
  zarnu::testing::NamespaceThread holder_thread(lan.a);
  ASSERT_TRUE(holder_thread.ok());
  boost::asio::ip::udp::socket holder(holder_thread.context());
  holder_thread.call([&] {
    holder.open(boost::asio::ip::udp::v4());
    holder.bind({boost::asio::ip::udp::v4(), 5353});
  });
  BehaviourNode node(lan.a);
  EXPECT_FALSE(node.ok());
  EXPECT_EQ(node.error(), "[E31002] Address already in use (os error 98)");
  holder_thread.call([&] { holder.close(); });
}

TEST(Behaviour, DcutrBetweenTwoOfOurNodesWithoutNat) {
  ZARNU_REQUIRE_NETNS();
  zarnu::testing::Topology topology;
  const auto& ns = topology.add_namespace("one");
  ASSERT_TRUE(topology.ok()) << topology.error();
  RelayProgram relay(ns, "127.0.0.1");
  ASSERT_TRUE(relay.ready());
  BehaviourNode keeper(ns), client(ns);
  ASSERT_TRUE(keeper.ok() && client.ok()) << keeper.error() << client.error();
  keeper.listen();
  ASSERT_TRUE(keeper.listen_via(relay.address()));
  ASSERT_TRUE(keeper.wait_until([](const auto& r) { return r.reservations > 0 && !r.confirmed.empty(); }))
      << keeper.transcript();

  ASSERT_EQ(client.dial(circuit_to(relay, keeper.peer())), std::nullopt);
  auto succeeded = [](const BehaviourNode::Record& r) {
    return std::ranges::any_of(
        r.dcutr, [](const auto& e) { return std::holds_alternative<libp2p::dcutr::UpgradeSucceeded>(e); });
  };
  ASSERT_TRUE(client.wait_until(succeeded)) << client.transcript();
  ASSERT_TRUE(keeper.wait_until(succeeded)) << keeper.transcript();
  // The other side began on the client; the keeper began its first attempt.
  EXPECT_TRUE(std::holds_alternative<libp2p::dcutr::RemoteInitiatedUpgrade>(client.record().dcutr.at(0)));
  EXPECT_TRUE(std::holds_alternative<libp2p::dcutr::InitiatedUpgrade>(keeper.record().dcutr.at(0)));

  EXPECT_EQ(client.request(keeper.peer()), answer_of(keeper.peer()));
  auto used = client.connection_of(keeper.peer());
  ASSERT_TRUE(used);
  EXPECT_FALSE(used->is_relayed());
}

}  // namespace
}  // namespace zarnu_protocol::p2p::testing
