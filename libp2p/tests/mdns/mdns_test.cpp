// mDNS between our own nodes on a LAN of two network namespaces: discovery
// both ways, expiry with a shortened TTL, an interface address added and
// removed while it runs, malformed and flooding packets, and a socket that
// cannot be set up.
//
// Every socket of these tests lives in a namespace of ours. The process
// itself leaves the host's network first, so that even a socket opened on
// the wrong thread by mistake reaches nobody.
#include "libp2p/src/mdns/mdns.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <map>
#include <set>
#include <thread>

#include "libp2p/tests/mdns/mdns_node.h"
#include "tests/support/netns.h"

namespace libp2p::testing {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using zarnu::testing::Topology;

const auto* const sealed = ::testing::AddGlobalTestEnvironment(new zarnu::testing::LeaveHostNetwork);

// `listen` (a 0.0.0.0 address with its port) at `ip`.
Multiaddr on(const std::string& ip, const Multiaddr& listen) {
  return Multiaddr({Component::ip4(asio::ip::make_address_v4(ip).to_bytes()), listen.components().at(1)});
}

// Whether `condition` holds within ten seconds, looking every 10 ms.
template <typename F>
bool eventually(F condition) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

PeerId some_peer() { return PeerId::from_public_key(Ed25519PrivateKey::generate().public_key()); }

// A plain UDP socket in a namespace, for packets that our nodes did not
// make: it sends to the mDNS group out of one interface, and can listen
// there as a bystander would.
class Bystander {
 public:
  Bystander(zarnu::testing::NamespaceThread& thread, const std::string& interface_address, bool listening = false)
      : thread_(thread), socket_(thread.context()) {
    thread_.call([&] {
      const auto local = asio::ip::make_address_v4(interface_address);
      socket_.open(udp::v4());
      socket_.set_option(udp::socket::reuse_address(true));
      int yes = 1, no = 0;
      setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
      setsockopt(socket_.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &no, sizeof no);
      socket_.bind(udp::endpoint(udp::v4(), listening ? 5353 : 0));
      if (listening) socket_.set_option(asio::ip::multicast::join_group(group().address().to_v4(), local));
      socket_.set_option(asio::ip::multicast::outbound_interface(local));
      timeval limit{10, 0};
      setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    });
  }
  ~Bystander() {
    thread_.call([&] { socket_.close(); });
  }

  void send(const Bytes& packet) {
    thread_.call([&] { socket_.send_to(asio::buffer(packet), group()); });
  }
  // The next packet heard and its sender, waiting at most ten seconds.
  std::optional<std::pair<Bytes, udp::endpoint>> hear() {
    return thread_.call([&]() -> std::optional<std::pair<Bytes, udp::endpoint>> {
      Bytes buffer(mdns::kMaxPacket + 1);
      udp::endpoint from;
      boost::system::error_code ec;
      auto n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) return std::nullopt;
      buffer.resize(n);
      return std::make_pair(std::move(buffer), from);
    });
  }

 private:
  static const udp::endpoint& group() {
    static const udp::endpoint endpoint(asio::ip::make_address_v4("224.0.0.251"), 5353);
    return endpoint;
  }
  zarnu::testing::NamespaceThread& thread_;
  udp::socket socket_;
};

// An answer as another peer would send it.
Bytes answer(const PeerId& peer, const std::vector<Multiaddr>& addresses, std::uint32_t ttl = 120) {
  mdns::Announcement a{.service = std::string(mdns::kServiceName),
                       .peer_name = mdns::random_peer_name(),
                       .peer = peer,
                       .addresses = addresses,
                       .host_address = {10, 77, 0, 2},
                       .ttl = ttl};
  return mdns::write(mdns::make_response(a).value()).value();
}

TEST(Mdns, OurNodesDiscoverEachOtherBothWays) {
  ZARNU_REQUIRE_NETNS();
  Topology topology;
  auto lan = zarnu::testing::two_hosts_on_lan(topology);
  ASSERT_TRUE(topology.ok()) << topology.error();
  MdnsNode a(lan.a), b(lan.b);
  ASSERT_TRUE(a.ok() && b.ok());
  auto a_listen = a.listen(), b_listen = b.listen();
  ASSERT_FALSE(a.start());
  // b's query at its start reaches a, whose answer tells b; b answers its
  // own query too, which tells a.
  ASSERT_FALSE(b.start());
  EXPECT_TRUE(b.discovers(a.peer(), on(lan.a_address, a_listen)));
  EXPECT_TRUE(a.discovers(b.peer(), on(lan.b_address, b_listen)));

  // Loopback addresses were not announced on the LAN; what was found is
  // in the address book for dials.
  auto held = a.call([&] { return a.mdns()->discovered(); });
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0], std::make_pair(b.peer(), on(lan.b_address, b_listen)));
  auto known = a.call([&] { return a.swarm()->address_book().addresses(b.peer()); });
  EXPECT_EQ(known, std::vector<Multiaddr>{on(lan.b_address, b_listen)});
  EXPECT_EQ(mdns::debug_form(mdns::Discovered{held}), "Discovered([(PeerId(\"" + b.peer().to_base58() + "\"), " +
                                                          on(lan.b_address, b_listen).to_string() + ")])");
}

TEST(Mdns, AnAddressExpiresWithItsTtl) {
  ZARNU_REQUIRE_NETNS();
  Topology topology;
  auto lan = zarnu::testing::two_hosts_on_lan(topology);
  ASSERT_TRUE(topology.ok()) << topology.error();
  MdnsNode a(lan.a), b(lan.b);
  ASSERT_TRUE(a.ok() && b.ok());
  a.listen();
  auto b_listen = b.listen();
  mdns::MdnsConfig short_lived;
  short_lived.ttl = 1s;
  ASSERT_FALSE(a.start());
  ASSERT_FALSE(b.start(short_lived));
  ASSERT_TRUE(a.discovers(b.peer(), on(lan.b_address, b_listen)));
  // Nobody asks again within the second: the address goes.
  auto expired = a.next_mdns<mdns::Expired>();
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->peers, (mdns::PeerAddresses{{b.peer(), on(lan.b_address, b_listen)}}));
  EXPECT_TRUE(a.call([&] { return a.mdns()->discovered(); }).empty());
  EXPECT_TRUE(a.call([&] { return a.swarm()->address_book().addresses(b.peer()); }).empty());
}

TEST(Mdns, AnAddressAddedThenRemovedWhileRunning) {
  ZARNU_REQUIRE_NETNS();
  Topology topology;
  auto lan = zarnu::testing::two_hosts_on_lan(topology);
  ASSERT_TRUE(topology.ok()) << topology.error();
  MdnsNode a(lan.a), b(lan.b);
  ASSERT_TRUE(a.ok() && b.ok());
  auto a_listen = a.listen(), b_listen = b.listen();
  ASSERT_FALSE(a.start());
  ASSERT_FALSE(b.start());
  ASSERT_TRUE(a.discovers(b.peer(), on(lan.b_address, b_listen)));

  // A second link; b has its address on it first, a has none yet.
  topology.connect(lan.a, "eth1", "", lan.b, "eth1", "10.78.0.2/24");
  ASSERT_TRUE(topology.ok()) << topology.error();
  ASSERT_TRUE(b.listens_at(on("10.78.0.2", b_listen)));
  Bystander watcher(b.thread(), "10.78.0.2", true);

  topology.add_address(lan.a, "eth1", "10.78.0.1/24");
  ASSERT_TRUE(a.listens_at(on("10.78.0.1", a_listen)));
  // a queries on the new link, and b's answer there is a's discovery of
  // b's address on that link.
  bool queried = false;
  while (auto heard = watcher.hear()) {
    auto message = mdns::read(heard->first);
    if (heard->second.address().to_string() == "10.78.0.1" && message && mdns::asks_for(*message, mdns::kServiceName)) {
      queried = true;
      break;
    }
  }
  EXPECT_TRUE(queried);
  EXPECT_TRUE(a.discovers(b.peer(), on("10.78.0.2", b_listen)));
  auto running = a.call([&] { return a.mdns()->interfaces(); });
  EXPECT_NE(std::ranges::find(running, asio::ip::make_address_v4("10.78.0.1")), running.end());

  topology.remove_address(lan.a, "eth1", "10.78.0.1/24");
  auto a_gone = a.next_swarm<swarm::ExpiredListenAddress>();
  ASSERT_TRUE(a_gone);
  EXPECT_EQ(a_gone->address.to_string(), on("10.78.0.1", a_listen).to_string());
  // mDNS stops there on its own watch's report, which may come just after
  // the swarm's.
  EXPECT_TRUE(eventually([&] {
    running = a.call([&] { return a.mdns()->interfaces(); });
    return std::ranges::find(running, asio::ip::make_address_v4("10.78.0.1")) == running.end();
  }));
}

TEST(Mdns, MalformedPacketsAreDroppedAndHoldingsStayBounded) {
  ZARNU_REQUIRE_NETNS();
  Topology topology;
  auto lan = zarnu::testing::two_hosts_on_lan(topology);
  ASSERT_TRUE(topology.ok()) << topology.error();
  MdnsNode a(lan.a);
  zarnu::testing::NamespaceThread b(lan.b);
  ASSERT_TRUE(a.ok() && b.ok());
  a.listen();
  ASSERT_FALSE(a.start());
  Bystander sender(b, lan.b_address);

  // Each malformed kind, several times over; then a good answer, which a
  // takes only after all that came before it.
  const PeerId stranger = some_peer();
  const auto tcp = [](int port) { return Multiaddr::parse("/ip4/10.77.0.2/tcp/" + std::to_string(port)).value(); };
  Bytes good = answer(stranger, {tcp(1)});
  Bytes loop = {0,    0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0,  0x01, 'a', 0xc0,
                0x0c, 0, 1,    0, 1, 0, 0, 0, 0, 0, 4, 10, 0,    0,   1};
  Bytes forward = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xc0, 0x1e, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 10, 0, 0, 1};
  Bytes truncated(good.begin(), good.end() - 5);
  // A good answer with its TXT record grown to 300 strings.
  mdns::Message many = mdns::read(good).value();
  while (many.additionals[0].strings.size() < 300) many.additionals[0].strings.push_back("x");
  Bytes too_many = mdns::write(many).value();
  Bytes oversize = good;
  oversize.resize(mdns::kMaxPacket + 1, 0);
  for (int round = 0; round < 20; ++round) {
    for (const Bytes* p : {&loop, &forward, &truncated, &too_many}) sender.send(*p);
  }
  for (int round = 0; round < 3; ++round) sender.send(oversize);
  sender.send(good);
  ASSERT_TRUE(a.discovers(stranger, tcp(1)));
  EXPECT_EQ(a.call([&] { return a.mdns()->discovered(); }).size(), 1u);

  // A flood of peers, each with more addresses than are kept: at most 100
  // peers and 16 addresses each stay.
  std::vector<Multiaddr> twenty;
  for (int port = 1; port <= 20; ++port) twenty.push_back(tcp(port));
  for (int i = 0; i < 150; ++i) {
    const PeerId peer = some_peer();
    sender.send(answer(peer, twenty));
    // In batches, so that the socket's buffer never runs over.
    if (i % 10 == 9) {
      ASSERT_TRUE(a.discovers(peer, tcp(1))) << i;
    }
  }
  auto held = a.call([&] { return a.mdns()->discovered(); });
  std::map<PeerId, int> per_peer;
  for (const auto& [peer, address] : held) ++per_peer[peer];
  EXPECT_EQ(per_peer.size(), 100u);
  for (const auto& [peer, count] : per_peer) EXPECT_EQ(count, 16) << peer.to_base58();
}

TEST(Mdns, ASocketThatCannotBeSetUpFailsTheStart) {
  ZARNU_REQUIRE_NETNS();
  Topology topology;
  auto lan = zarnu::testing::two_hosts_on_lan(topology);
  ASSERT_TRUE(topology.ok()) << topology.error();
  MdnsNode a(lan.a);
  ASSERT_TRUE(a.ok());
  // Port 5353 held without sharing.
  udp::socket holder(a.thread().context());
  a.call([&] {
    holder.open(udp::v4());
    holder.bind(udp::endpoint(udp::v4(), 5353));
  });
  auto refused = a.start();
  EXPECT_EQ(refused, asio::error::address_in_use);
  EXPECT_EQ(refused.message(), "Address already in use");
  EXPECT_FALSE(a.mdns());
  a.call([&] { holder.close(); });
}

}  // namespace
}  // namespace libp2p::testing
