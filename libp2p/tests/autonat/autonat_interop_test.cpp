// AutoNAT against js-libp2p (libp2p/interop/autonat_peer.mjs): js's server
// refuses to dial back private and loopback addresses, so on one machine
// our client's probe ends refused and its status stays Unknown. (The
// answers that do change the status come from the scripted server of
// autonat_test.cpp.)
#include <gtest/gtest.h>

#include "libp2p/tests/autonat/autonat_nodes.h"
#include "libp2p/tests/transport/node_peer.h"

namespace libp2p::testing {
namespace {

using namespace std::chrono_literals;

TEST(AutoNatInterop, JsServerRefusesALoopbackAskerAndTheStatusStays) {
  NodePeer js("autonat_peer.mjs", {"server"});
  auto hello = js.next_line(30s);
  ASSERT_TRUE(hello && hello->contains("peer")) << "the js peer did not start";
  const auto address = Multiaddr::parse((*hello)["addrs"][0].get<std::string>()).value();
  const auto peer = PeerId::from_base58((*hello)["peer"].get<std::string>()).value();

  NatClientNode client;
  client.listen();
  client.start(quick_client_config(), {address.peer_id() ? address : address.with(Component::p2p(peer))});
  auto probe = client.next_probe();
  ASSERT_TRUE(probe.finished);
  EXPECT_EQ(probe.finished->server, peer);
  EXPECT_EQ(probe.finished->outcome, autonat::Outcome::Refused) << probe.finished->detail;
  EXPECT_EQ(probe.finished->detail.rfind("E_DIAL_REFUSED", 0), 0u) << probe.finished->detail;
  EXPECT_TRUE(probe.changes.empty());
  EXPECT_EQ(client.status(), autonat::NatStatus{});
}

}  // namespace
}  // namespace libp2p::testing
