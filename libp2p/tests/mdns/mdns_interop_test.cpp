// mDNS between one of our nodes and js-libp2p (interop/mdns_peer.mjs), each
// in its own namespace on one LAN: js finds us from our answer to its
// query, and we find js from its answer. Nothing of it leaves the
// namespaces: the test process leaves the host's network first, and js
// runs inside its namespace.
#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

#include "libp2p/tests/mdns/mdns_node.h"
#include "libp2p/tests/transport/node_peer.h"
#include "tests/support/netns.h"

namespace libp2p::testing {
namespace {

using namespace std::chrono_literals;

const auto* const sealed = ::testing::AddGlobalTestEnvironment(new zarnu::testing::LeaveHostNetwork);

TEST(MdnsInterop, OursAndJsFindEachOtherBothWays) {
  ZARNU_REQUIRE_NETNS();
  zarnu::testing::Topology topology;
  auto lan = zarnu::testing::two_hosts_on_lan(topology);
  ASSERT_TRUE(topology.ok()) << topology.error();
  MdnsNode ours(lan.a);
  ASSERT_TRUE(ours.ok());
  auto listen = ours.listen();
  ASSERT_FALSE(ours.start());
  const Multiaddr ours_on_lan(
      {Component::ip4(boost::asio::ip::make_address_v4(lan.a_address).to_bytes()), listen.components().at(1)});

  NodePeer js("mdns_peer.mjs", {}, lan.b.command({}));
  auto hello = js.next_line();
  ASSERT_TRUE(hello) << "the js peer did not start";
  const auto js_peer = PeerId::from_base58((*hello)["peer"].get<std::string>()).value();
  std::optional<Multiaddr> js_on_lan;
  for (const auto& a : (*hello)["addrs"]) {
    auto address = Multiaddr::parse(a.get<std::string>()).value().without_peer();
    if (address.to_string().starts_with("/ip4/" + lan.b_address + "/tcp/")) js_on_lan = address;
  }
  ASSERT_TRUE(js_on_lan) << hello->dump();

  // js asks at its start; our answer tells it where we listen on the LAN.
  bool js_found_us = false;
  while (auto line = js.next_line(10s)) {
    if (!line->contains("discovered") || (*line)["discovered"] != ours.peer().to_base58()) continue;
    for (const auto& a : (*line)["addrs"]) js_found_us = js_found_us || a == ours_on_lan.to_string();
    EXPECT_TRUE(js_found_us) << line->dump();
    break;
  }
  EXPECT_TRUE(js_found_us);
  // js answers its own query as well, and we take it from there: a dial by
  // peer id alone reaches js at what was discovered.
  ASSERT_TRUE(ours.discovers(js_peer, *js_on_lan));
  auto dialled = run(ours.thread(), [&]() -> transport::Awaitable<std::string> {
    auto c = co_await ours.swarm()->dial(js_peer);
    co_return c ? (*c)->remote_address().without_peer().to_string() : c.error().message();
  });
  EXPECT_EQ(dialled, js_on_lan->to_string());
}

}  // namespace
}  // namespace libp2p::testing
