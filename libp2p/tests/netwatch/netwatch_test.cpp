// The interface watch inside a namespace of its own: what is there at the
// start, addresses and links that come and go while it runs, which
// addresses count; and the listen addresses that a swarm on 0.0.0.0
// derives from them, announced by identify.
#include "libp2p/src/netwatch/netwatch.h"

#include <gtest/gtest.h>

#include <set>

#include "libp2p/src/swarm/swarm.h"
#include "libp2p/tests/in_namespace.h"

namespace libp2p::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using netwatch::InterfaceAddress;
using zarnu::testing::NamespaceThread;
using zarnu::testing::Topology;

// Registers the environment during static initialisation, so GoogleTest sets it up before the
// first test runs. GoogleTest owns the object from then on; the variable exists only to have an
// initialiser that makes the call.
const auto* const sealed = ::testing::AddGlobalTestEnvironment(new zarnu::testing::LeaveHostNetwork);

// Turns an event into "up" or "down" and the bare IP, without prefix length or interface. The test
// can then compare plain strings. std::get throws if the event is neither of the two kinds.
std::string shown(const netwatch::Event& event) {
  if (auto* up = std::get_if<netwatch::AddressUp>(&event)) return "up " + up->address.address.to_string();
  return "down " + std::get<netwatch::AddressDown>(event).address.address.to_string();
}

// Compares text, so the address has to be given in the form that to_string prints.
bool holds(const netwatch::InterfaceAddresses& list, const std::string& address) {
  return std::ranges::any_of(list, [&](const InterfaceAddress& a) { return a.address.to_string() == address; });
}

TEST(NetWatch, FollowsAddressesAndLinksAsTheyComeAndGo) {
  ZARNU_REQUIRE_NETNS();
  Topology topology;
  auto lan = zarnu::testing::two_hosts_on_lan(topology);
  ASSERT_TRUE(topology.ok()) << topology.error();
  NamespaceThread thread(lan.a);
  ASSERT_TRUE(thread.ok());
  auto watch = run(thread, []() -> transport::Awaitable<std::shared_ptr<netwatch::NetWatch>> {
    // The watch is created inside a coroutine on the namespace's thread, so it gets that thread's
    // executor. A failure is recorded with EXPECT and returned as null, because ASSERT contains a
    // plain return, which a coroutine may not have. The check after the call stops the test.
    auto made = netwatch::NetWatch::create(co_await asio::this_coro::executor);
    EXPECT_TRUE(made) << made.error().message();
    co_return made ? *made : nullptr;
  });
  ASSERT_TRUE(watch);
  // Waits for one event, with a limit of 10 seconds. An empty result reads "nothing", so a missing
  // event shows up as a text mismatch and no empty optional is dereferenced.
  auto next = [&] {
    auto event = within<netwatch::Event>(
        thread, [&] { return watch->next_event(); }, 10s);
    return event ? shown(*event) : std::string("nothing");
  };

  // At the start: loopback and the LAN address; the LAN link's own IPv6
  // link-local address does not count.
  auto start = thread.call([&] { return watch->addresses(); });
  // Both addresses have to be present, or the conditional checks in the loop would pass without
  // having looked at anything.
  ASSERT_TRUE(holds(start, "127.0.0.1"));
  ASSERT_TRUE(holds(start, lan.a_address));
  for (const auto& a : start) {
    // is_v6 has to come first, since to_v6 throws for an IPv4 address.
    EXPECT_FALSE(a.address.is_v6() && a.address.to_v6().is_link_local()) << a.address;
    if (a.address.to_string() == "127.0.0.1") {
      EXPECT_TRUE(a.loopback);
    }
    if (a.address.to_string() == lan.a_address) {
      EXPECT_EQ(a.interface_name, lan.interface);
      EXPECT_EQ(a.prefix_length, 24);
      EXPECT_TRUE(a.multicast);
      EXPECT_FALSE(a.loopback);
    }
  }

  // From here each change is followed by a read of its event before the next change is made. That
  // keeps the expected order certain; an event left unread would shift all later comparisons.
  topology.add_address(lan.a, lan.interface, "10.78.0.1/16");
  EXPECT_EQ(next(), "up 10.78.0.1");
  // nodad skips duplicate address detection, so the kernel does not hold the new address as
  // tentative first.
  topology.ip({"-n", lan.a.name(), "addr", "add", "2001:db8::1/64", "dev", lan.interface, "nodad"});
  EXPECT_EQ(next(), "up 2001:db8::1");
  topology.remove_address(lan.a, lan.interface, "10.78.0.1/16");
  EXPECT_EQ(next(), "down 10.78.0.1");

  // A link that goes down takes its addresses with it; IPv4 ones come back
  // when it comes up (the kernel drops IPv6 ones for good).
  topology.set_link(lan.a, lan.interface, false);
  // The link going down yields two events whose order is not relied on, hence the set. Both have
  // to be read here, or the next read would return a leftover "down" in place of the "up".
  std::set<std::string> changes = {next(), next()};
  EXPECT_EQ(changes, (std::set<std::string>{"down " + lan.a_address, "down 2001:db8::1"}));
  topology.set_link(lan.a, lan.interface, true);
  EXPECT_EQ(next(), "up " + lan.a_address);
  // The list has to agree with the events: only the LAN address is back, and the other two stay
  // gone.
  auto now = thread.call([&] { return watch->addresses(); });
  EXPECT_TRUE(holds(now, lan.a_address));
  EXPECT_FALSE(holds(now, "10.78.0.1"));
  EXPECT_FALSE(holds(now, "2001:db8::1"));

  // Closed on the thread that runs the watch, like the other calls on it. After that no event
  // arrives.
  thread.call([&] { watch->close(); });
  EXPECT_EQ(next(), "nothing");
}

TEST(NetWatch, ExpandsUnspecifiedListenAddresses) {
  auto at = [](const char* text) { return Multiaddr::parse(text).value(); };
  // One entry per address and not per interface, so eth0 appears twice. The list is made by hand,
  // which lets this test run without a namespace.
  const netwatch::InterfaceAddresses interfaces = {
      {1, "lo", asio::ip::make_address("127.0.0.1"), 8, true, false},
      {2, "eth0", asio::ip::make_address("10.0.0.5"), 24, false, true},
      {2, "eth0", asio::ip::make_address("2001:db8::5"), 64, false, true},
  };
  struct Case {
    const char* listen;
    std::vector<const char*> expanded;
  };
  // An unspecified address expands only to interface addresses of its own family, in list order,
  // and keeps what follows it, here the port. A concrete address or a DNS name comes back
  // unchanged.
  const Case cases[] = {
      {"/ip4/0.0.0.0/tcp/4001", {"/ip4/127.0.0.1/tcp/4001", "/ip4/10.0.0.5/tcp/4001"}},
      {"/ip6/::/tcp/4001", {"/ip6/2001:db8::5/tcp/4001"}},
      {"/ip4/10.0.0.5/tcp/4001", {"/ip4/10.0.0.5/tcp/4001"}},
      {"/dns4/example.com/tcp/1", {"/dns4/example.com/tcp/1"}},
  };
  for (const auto& c : cases) {
    std::vector<Multiaddr> want;
    for (auto* e : c.expanded) want.push_back(at(e));
    EXPECT_EQ(netwatch::expand(at(c.listen), interfaces), want) << c.listen;
  }
  // Without interfaces the result is empty; the unspecified address itself is not handed back.
  EXPECT_TRUE(netwatch::expand(at("/ip4/0.0.0.0/tcp/1"), {}).empty());
}

// The next swarm event of kind E within `timeout`, others skipped.
template <typename E>
std::optional<E> next_swarm_event(NamespaceThread& thread, swarm::Swarm& node, std::chrono::milliseconds timeout) {
  // Events passed over while waiting are not kept, so a test has to ask for kinds in the order in
  // which they occur.
  return next_of<E, swarm::Event>(
      thread, [&] { return node.next_event(); }, timeout);
}

TEST(SwarmOnAllInterfaces, ListenAddressesFollowTheInterfacesAndIdentifyAnnouncesThem) {
  ZARNU_REQUIRE_NETNS();
  Topology topology;
  auto lan = zarnu::testing::two_hosts_on_lan(topology);
  ASSERT_TRUE(topology.ok()) << topology.error();
  // One thread per host: everything on the listener runs on a, everything on the dialer on b.
  NamespaceThread a(lan.a), b(lan.b);
  ASSERT_TRUE(a.ok() && b.ok());
  auto listener = swarm::Swarm::create(a.executor(), Ed25519PrivateKey::generate());
  auto dialer = swarm::Swarm::create(b.executor(), Ed25519PrivateKey::generate());
  auto bound = a.call([&] { return listener->listen(Multiaddr::parse("/ip4/0.0.0.0/tcp/0").value()); });
  ASSERT_TRUE(bound) << bound.error().message();
  // Port 0 lets the kernel choose, so the real port is known only from the address that listen
  // returned. Its component 1 is the tcp part, after ip4.
  const auto port = bound->components()[1];
  // Builds the address expected for an interface IP from that IP and the bound port.
  auto on = [&](const std::string& ip) {
    return Multiaddr({Component::ip4(asio::ip::make_address_v4(ip).to_bytes()), port});
  };

  // One listen address per interface address, never 0.0.0.0 itself.
  std::set<std::string> announced;
  // Loopback and the LAN address are announced one by one, and the set accepts them in either
  // order. Both events have to be read here, so that the next one seen belongs to the address
  // added below.
  for (int i = 0; i < 2; ++i) {
    auto added = next_swarm_event<swarm::NewListenAddress>(a, *listener, 10s);
    ASSERT_TRUE(added);
    announced.insert(added->address.to_string());
  }
  EXPECT_EQ(announced, (std::set<std::string>{on("127.0.0.1").to_string(), on(lan.a_address).to_string()}));
  auto listed = a.call([&] { return listener->listen_addresses(); });
  EXPECT_EQ(listed.size(), 2u);

  // An address added while it runs, then removed.
  topology.add_address(lan.a, lan.interface, "10.78.0.1/16");
  auto added = next_swarm_event<swarm::NewListenAddress>(a, *listener, 10s);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->address, on("10.78.0.1"));
  EXPECT_EQ(swarm::debug_form(*added), "NewListenAddr { address: " + on("10.78.0.1").to_string() + " }");

  // identify tells a peer every address there is now.
  auto dialled = run(b, [&]() -> transport::Awaitable<bool> {
    // The dial comes after the new address was announced, so identify has three addresses to
    // report. The p2p component at the end names the listener's peer id.
    auto c = co_await dialer->dial(on(lan.a_address).with(Component::p2p(listener->local_peer())));
    co_return c.ok();
  });
  ASSERT_TRUE(dialled);
  auto identified = next_swarm_event<swarm::Identified>(b, *dialer, 10s);
  ASSERT_TRUE(identified);
  // Compared as a set, since the order in which identify lists the addresses is not part of the
  // test.
  std::set<std::string> told;
  for (const auto& address : identified->info.listen_addrs) told.insert(address.to_string());
  EXPECT_EQ(told, (std::set<std::string>{on("127.0.0.1").to_string(), on(lan.a_address).to_string(),
                                         on("10.78.0.1").to_string()}));

  topology.remove_address(lan.a, lan.interface, "10.78.0.1/16");
  auto expired = next_swarm_event<swarm::ExpiredListenAddress>(a, *listener, 10s);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->address, on("10.78.0.1"));
  EXPECT_EQ(swarm::debug_form(swarm::Event(*expired)),
            "ExpiredListenAddr { address: " + on("10.78.0.1").to_string() + " }");
  // The removed address has left the list as well as being reported, so the count is back to
  // loopback and LAN.
  EXPECT_EQ(a.call([&] { return listener->listen_addresses(); }).size(), 2u);

  // Each swarm is closed on its own thread, before the locals are destroyed.
  a.call([&] { listener->close(); });
  b.call([&] { dialer->close(); });
}

}  // namespace
}  // namespace libp2p::testing
