// The test node program inside namespaces: two of them find each other by
// mDNS across a LAN, one behind a NAT dials out to the public side while
// the public side cannot dial in, and mDNS that cannot be set up ends it
// with the E31002 text.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <string>

#include "tests/support/build_paths.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace zarnu::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const auto* const sealed = ::testing::AddGlobalTestEnvironment(new LeaveHostNetwork);

// A test node in `ns` with `arguments`; its first line tells how it started.
struct TestNode {
  TestNode(const Namespace& ns, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), zarnu_build::kTestNodeProgram);
    process = LineProcess(ns.command(arguments));
    if (auto first = process.next_json(10s)) hello = *first;
  }
  // The next line with `key` equal to `value` (or just with `key`).
  std::optional<json> next(const std::string& key, const std::optional<std::string>& value = {}) {
    while (auto line = process.next_json(10s)) {
      if (line->contains(key) && (!value || (*line)[key] == *value)) return line;
    }
    return std::nullopt;
  }
  std::string peer() const { return hello.value("peer", ""); }
  // Its listen address on `ip` (it listens on 0.0.0.0).
  std::string listen_at(const std::string& ip) const {
    for (const auto& a : hello.value("listen", json::array())) {
      const std::string text = a;
      if (text.starts_with("/ip4/" + ip + "/")) return text;
    }
    return {};
  }

  LineProcess process;
  json hello;
};

TEST(TestNode, TwoNodesOnALanFindEachOtherByMdns) {
  ZARNU_REQUIRE_NETNS();
  Topology topology;
  auto lan = two_hosts_on_lan(topology);
  ASSERT_TRUE(topology.ok()) << topology.error();
  TestNode a(lan.a, {"--listen", "/ip4/0.0.0.0/tcp/0", "--mdns"});
  ASSERT_FALSE(a.peer().empty()) << a.hello.dump();
  TestNode b(lan.b, {"--listen", "/ip4/0.0.0.0/tcp/0", "--mdns"});
  ASSERT_FALSE(b.peer().empty()) << b.hello.dump();
  // Each finds the other at its LAN address.
  auto found = a.next("event", "Discovered");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["peer"], b.peer());
  EXPECT_EQ((*found)["address"], b.listen_at(lan.b_address));
  found = b.next("event", "Discovered");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["peer"], a.peer());
  EXPECT_EQ((*found)["address"], a.listen_at(lan.a_address));
  ASSERT_TRUE(a.process.send_line(R"({"cmd": "discovered"})"));
  auto held = a.next("discovered");
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["discovered"].size(), 1u);
}

TEST(TestNode, MdnsThatCannotBeSetUpEndsItWithE31002) {
  ZARNU_REQUIRE_NETNS();
  Topology topology;
  auto lan = two_hosts_on_lan(topology);
  ASSERT_TRUE(topology.ok()) << topology.error();
  // Port 5353 held without sharing inside the namespace.
  NamespaceThread thread(lan.a);
  ASSERT_TRUE(thread.ok());
  boost::asio::ip::udp::socket holder(thread.context());
  thread.call([&] {
    holder.open(boost::asio::ip::udp::v4());
    holder.bind({boost::asio::ip::udp::v4(), 5353});
  });
  TestNode a(lan.a, {"--mdns"});
  EXPECT_EQ(a.hello, json({{"error", "[E31002] Address already in use (os error 98)"}}));
  EXPECT_EQ(a.process.finish(), 1);
  thread.call([&] { holder.close(); });
}

TEST(TestNode, BehindANatItDialsOutAndNothingDialsIn) {
  ZARNU_REQUIRE_NETNS();
  Topology topology;
  auto world = nat_world(topology, {.sites = 1});
  ASSERT_TRUE(topology.ok()) << topology.error();
  const auto& site = world.sites.at(0);
  TestNode relay(world.relay.host, {"--listen", "/ip4/0.0.0.0/tcp/0"});
  TestNode host(site.host, {"--listen", "/ip4/0.0.0.0/tcp/0"});
  ASSERT_FALSE(relay.peer().empty() || host.peer().empty());

  const std::string out = relay.listen_at(world.relay.address) + "/p2p/" + relay.peer();
  ASSERT_TRUE(host.process.send_line(json({{"cmd", "dial"}, {"address", out}}).dump()));
  auto dialled = host.next("dial");
  ASSERT_TRUE(dialled);
  EXPECT_EQ((*dialled)["ok"], true) << dialled->dump();

  // The private address is no route from the public side.
  const std::string in = host.listen_at(site.host_address) + "/p2p/" + host.peer();
  ASSERT_TRUE(relay.process.send_line(json({{"cmd", "dial"}, {"address", in}}).dump()));
  dialled = relay.next("dial");
  ASSERT_TRUE(dialled);
  EXPECT_EQ((*dialled)["ok"], false) << dialled->dump();
}

}  // namespace
}  // namespace zarnu::testing
