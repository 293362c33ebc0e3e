// The swarm against js-libp2p (libp2p/interop/swarm_peer.mjs): identify in
// both directions with every field, a push from js merged, an idle
// connection closed by us and dialled again from the address book.
#include <gtest/gtest.h>

#include "libp2p/tests/swarm/js_swarm_peer.h"
#include "libp2p/tests/swarm/swarm_node.h"

namespace libp2p::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using JsPeer = JsSwarmPeer;

TEST(SwarmInterop, IdentifyBothWaysAndAPushFromJs) {
  SwarmNode ours;
  JsPeer js({"--agent", "js-agent/7.0"});
  ASSERT_FALSE(js.address.empty());
  ours.call([&]() -> transport::Awaitable<bool> {
    ours.swarm()->set_handler("/test/1.0.0", [](auto, auto, auto) -> transport::Awaitable<void> { co_return; });
    co_return true;
  });
  auto our_address = ours.listen();
  auto connection = ours.call([&]() -> transport::Awaitable<std::shared_ptr<transport::Connection>> {
    auto c = co_await ours.swarm()->dial(js.address.with(Component::p2p(js.peer)));
    co_return c ? *c : nullptr;
  });
  ASSERT_TRUE(connection);

  // What js told us.
  auto from_js = ours.next_event<swarm::Identified>();
  ASSERT_TRUE(from_js);
  EXPECT_EQ(from_js->peer, js.peer);
  EXPECT_EQ(from_js->info.agent_version, "js-agent/7.0");
  EXPECT_EQ(from_js->info.protocol_version, "ipfs/0.1.0");
  ASSERT_TRUE(from_js->info.public_key);
  EXPECT_TRUE(js.peer.matches(*from_js->info.public_key));
  EXPECT_NE(std::ranges::find(from_js->info.protocols, "/ipfs/id/1.0.0"), from_js->info.protocols.end());
  EXPECT_NE(std::ranges::find(from_js->info.listen_addrs, js.address), from_js->info.listen_addrs.end());
  // The address under which js sees us is our end of the connection.
  ASSERT_TRUE(from_js->info.observed_addr);
  EXPECT_EQ(from_js->info.observed_addr->to_string().rfind(connection->local_address().to_string(), 0), 0u)
      << from_js->info.observed_addr->to_string();

  // What we told js.
  auto about_us = js.next("identify");
  ASSERT_TRUE(about_us);
  const auto& id = (*about_us)["identify"];
  EXPECT_EQ(id["peer"], ours.peer().to_base58());
  EXPECT_EQ(id["agentVersion"], "libp2p-subset/0.1.0");
  EXPECT_EQ(id["protocolVersion"], "/ipfs/id/1.0.0");
  EXPECT_EQ(id["protocols"], json({"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/test/1.0.0"}));
  EXPECT_EQ(id["listenAddrs"], json({our_address.to_string()}));
  // (the address we dialled, which ends in js's /p2p/)
  EXPECT_EQ(connection->remote_address().to_string().rfind(id["observedAddr"].get<std::string>(), 0), 0u)
      << id["observedAddr"];

  // js serves one more protocol and pushes the news.
  ASSERT_TRUE(js.process.send_line(R"({"cmd":"handle","protocol":"/pushed/1.0.0"})"));
  // js may push news of its own (its addresses, say) before this one.
  auto pushed = ours.next_event<swarm::Identified>();
  for (int more = 0; more < 5 && pushed && !std::ranges::count(pushed->info.protocols, "/pushed/1.0.0"); ++more) {
    EXPECT_TRUE(pushed->pushed);
    pushed = ours.next_event<swarm::Identified>();
  }
  ASSERT_TRUE(pushed);
  EXPECT_TRUE(pushed->pushed);
  EXPECT_NE(std::ranges::find(pushed->info.protocols, "/pushed/1.0.0"), pushed->info.protocols.end());
  EXPECT_EQ(pushed->info.agent_version, "js-agent/7.0");
}

TEST(SwarmInterop, IdleCloseThenRedialFromTheAddressBook) {
  swarm::SwarmConfig config;
  config.idle_timeout = 200ms;
  SwarmNode ours(config);
  JsPeer js;
  ASSERT_FALSE(js.address.empty());
  auto dial = [&] {
    return ours.call([&]() -> transport::Awaitable<bool> {
      auto c = co_await ours.swarm()->dial(js.peer);
      co_return c.ok();
    });
  };
  ours.call([&]() -> transport::Awaitable<bool> {
    ours.swarm()->add_address(js.peer, js.address);
    co_return true;
  });
  ASSERT_TRUE(dial());
  ASSERT_TRUE(js.next("connection"));
  auto closed = ours.next_event<swarm::ConnectionClosed>();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->cause);
  auto js_closed = js.next("connection");
  ASSERT_TRUE(js_closed);
  EXPECT_EQ((*js_closed)["connection"], "close");

  ASSERT_TRUE(dial());
  auto again = js.next("connection");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["connection"], "open");
}

}  // namespace
}  // namespace libp2p::testing
