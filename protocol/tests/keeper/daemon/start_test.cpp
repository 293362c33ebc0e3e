// The start-up waits of a keeper end at their bounds when nothing comes: no
// NAT status (the probe never starts), no answer from a relay that takes
// connections and says nothing. In a network namespace of the test's own
// (the keeper's node sends mDNS).
#include "protocol/src/keeper/daemon/start.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "protocol/src/keeper/daemon/node.h"
#include "tests/support/netns.h"

namespace zarnu_protocol::keeper::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(KeeperStart, WaitsEndAtTheirBounds) {
  ZARNU_REQUIRE_NETNS();
  zarnu::testing::Topology topology;
  const auto& inside = topology.add_namespace("keeper-start");
  ASSERT_TRUE(topology.ok()) << topology.error();
  zarnu::testing::NamespaceThread thread(inside);
  ASSERT_TRUE(thread.ok());

  auto texts =
      asio::co_spawn(
          thread.context(),
          [&]() -> asio::awaitable<std::vector<std::string>> {
            // Takes connections (the kernel does) and never answers.
            asio::ip::tcp::acceptor silent(thread.context(), {asio::ip::address_v4::loopback(), 0});
            const auto nobody = libp2p::PeerId::from_public_key(libp2p::Ed25519PrivateKey::generate().public_key());
            const auto relay =
                libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(silent.local_endpoint().port()) +
                                         "/p2p/" + nobody.to_base58())
                    .value();
            auto settings = keeper_node_settings();
            // No probe within the wait.
            settings.behaviour.autonat.boot_delay = std::chrono::hours(1);
            auto node = Node::create(thread.executor(), libp2p::Ed25519PrivateKey::generate(), settings);
            if (!node) co_return std::vector<std::string>{node.error().text()};
            StartWaits waits;
            waits.nat_status = 1s;
            waits.reservation = 1s;
            std::vector<std::string> out;
            auto nat = co_await get_nat_status(**node, relay, waits);
            out.push_back(nat ? "a NAT status" : nat.error().text());
            auto reserved = co_await relay_reservation(**node, relay, waits);
            out.push_back(reserved ? "a reservation" : reserved.error().text());
            (*node)->close();
            co_return out;
          },
          asio::use_future)
          .get();
  EXPECT_EQ(texts, (std::vector<std::string>{"[E32105] no NAT status within 1 s",
                                             "[E32106] no relay reservation: no answer within 1 s"}));
}

}  // namespace
}  // namespace zarnu_protocol::keeper::daemon
