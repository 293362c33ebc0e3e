// TcpTransport between two of our own nodes: the address forms it dials,
// the peer id check, port reuse (outgoing connections leave from the
// listening port, also when one peer is dialled twice, and from one port
// of their own without a listener), and the roles of an upgrade apart from
// who dialled.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "libp2p/src/transport/errors.h"
#include "libp2p/tests/transport/echo_peer.h"

namespace libp2p::testing {
namespace {

using transport::Awaitable;

std::uint16_t port_of(const Multiaddr& address) { return *address.find(Protocol::Tcp)->port(); }

TEST(TcpTransport, DialsTheAddressForms) {
  EchoPeer server;
  auto address = server.listen();
  auto port = std::to_string(port_of(address));
  auto id = server.transport()->peer_id().to_base58();
  EchoPeer client;
  struct Case {
    std::string address;
    std::string outcome;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/" + port + "/p2p/" + id, "ok"},
      {"/ip4/127.0.0.1/tcp/" + port, "ok"},
      {"/dns4/localhost/tcp/" + port + "/p2p/" + id, "ok"},
      {"/dns/localhost/tcp/" + port, "ok"},
      // Another peer's id: the handshake proves who answers.
      {"/ip4/127.0.0.1/tcp/" + port + "/p2p/" + client.transport()->peer_id().to_base58(), "remote peer id mismatch"},
      {"/ip4/127.0.0.1/udp/" + port, "unsupported address"},
      {"/ip4/127.0.0.1/tcp/" + port + "/ws", "unsupported address"},
      {"/dnsaddr/localhost/tcp/" + port, "unsupported address"},
  };
  for (const auto& c : cases) {
    auto target = Multiaddr::parse(c.address).value();
    auto outcome = client.call([&]() -> Awaitable<std::string> {
      auto connection = co_await client.transport()->dial(target);
      if (!connection) co_return connection.error().message();
      if ((*connection)->remote_peer() != server.transport()->peer_id()) co_return "wrong peer";
      co_return co_await echo_over(*connection, pattern(1000, 5));
    });
    EXPECT_EQ(outcome, c.outcome) << c.address;
  }
}

TEST(TcpTransport, OutgoingConnectionsLeaveFromTheListeningPort) {
  EchoPeer a;
  auto a_address = a.listen();
  EchoPeer b;
  auto b_address = b.listen();
  auto local_ports = b.call([&]() -> Awaitable<std::vector<std::uint16_t>> {
    std::vector<std::uint16_t> ports;
    // The second dial to the same peer cannot use the same four-tuple and
    // falls back to a port of its own; both connections work.
    for (int i = 0; i < 2; ++i) {
      auto connection = co_await b.transport()->dial(a_address);
      if (!connection) co_return ports;
      if (co_await echo_over(*connection, pattern(100, i + 1)) != "ok") co_return ports;
      ports.push_back(port_of((*connection)->local_address()));
    }
    co_return ports;
  });
  ASSERT_EQ(local_ports.size(), 2u);
  EXPECT_EQ(local_ports[0], port_of(b_address));
  EXPECT_NE(local_ports[1], port_of(b_address));
}

// A node that never listens still shows every peer one address: the NAT
// mapping its peers saw is where a hole punch must leave from. A dialler
// that asks for fresh ports gets one each time.
TEST(TcpTransport, WithoutAListenerOutgoingConnectionsShareOnePort) {
  for (const bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "reused" : "fresh");
    EchoPeer first, second;
    auto first_address = first.listen();
    auto second_address = second.listen();
    transport::TransportConfig config;
    config.reuse_dial_port = reuse;
    EchoPeer client(config);
    auto ports = client.call([&]() -> Awaitable<std::vector<std::uint16_t>> {
      std::vector<std::uint16_t> out;
      std::vector<std::shared_ptr<transport::Connection>> open;
      for (const auto& target : {first_address, second_address, first_address}) {
        auto connection = co_await client.transport()->dial(target);
        if (!connection) co_return out;
        auto data = pattern(100, 3);
        auto echoed = co_await echo_over(*connection, data);
        if (echoed != "ok") co_return out;
        out.push_back(port_of((*connection)->local_address()));
        open.push_back(std::move(*connection));
      }
      co_return out;
    });
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0] == ports[1], reuse);
    // A second connection to one peer cannot share the four-tuple.
    EXPECT_NE(ports[2], ports[0]);
  }
}

// Both ends of one TCP connection "dialled" (as after a simultaneous
// open): the upgrade takes its roles from the caller, and the responder
// checks the peer it expects as well as the initiator does.
TEST(TcpTransport, UpgradeRolesApartFromWhoDialled) {
  struct Case {
    const char* name;
    transport::Role a_role, b_role;
    bool b_expects_a;  // otherwise B expects a third peer
    bool works;
  } cases[] = {
      {"dealt roles", transport::Role::Initiator, transport::Role::Responder, true, true},
      {"swapped", transport::Role::Responder, transport::Role::Initiator, true, true},
      {"responder expects another peer", transport::Role::Initiator, transport::Role::Responder, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    boost::asio::ip::tcp::socket a_socket(context), b_socket(context);
    a_socket.connect(acceptor.local_endpoint());
    acceptor.accept(b_socket);
    const auto a_key = Ed25519PrivateKey::generate(), b_key = Ed25519PrivateKey::generate();
    const auto a_peer = PeerId::from_public_key(a_key.public_key());
    const auto b_peer = PeerId::from_public_key(b_key.public_key());
    const auto expected_by_b =
        c.b_expects_a ? a_peer : PeerId::from_public_key(Ed25519PrivateKey::generate().public_key());
    transport::UpgradeConfig config;
    config.negotiation_timeout = std::chrono::seconds(5);
    auto both = boost::asio::co_spawn(
        context,
        [&]() -> Awaitable<std::string> {
          using namespace boost::asio::experimental::awaitable_operators;
          transport::UpgradeRequest a_request{transport::Direction::Outbound, c.a_role, a_key, b_peer, {}, {}};
          transport::UpgradeRequest b_request{transport::Direction::Outbound, c.b_role, b_key, expected_by_b, {}, {}};
          auto a_upgrade =
              transport::upgrade(std::make_unique<transport::TcpStream>(std::move(a_socket)), a_request, config);
          auto b_upgrade =
              transport::upgrade(std::make_unique<transport::TcpStream>(std::move(b_socket)), b_request, config);
          auto [a, b] = co_await (std::move(a_upgrade) && std::move(b_upgrade));
          if (!b) co_return "b: " + b.error().message();
          if (!a) co_return "a: " + a.error().message();
          boost::asio::co_spawn(context, serve_echo(*b), boost::asio::detached);
          auto data = pattern(100, 9);
          auto echoed = co_await echo_over(*a, data);
          (*a)->close();
          (*b)->close();
          co_return echoed;
        },
        boost::asio::use_future);
    context.run();
    const auto outcome = both.get();
    if (c.works) {
      EXPECT_EQ(outcome, "ok");
    } else {
      EXPECT_EQ(outcome, "b: remote peer id mismatch");
    }
  }
}

TEST(TcpTransport, ListenRefusesWhatItCannotServe) {
  EchoPeer peer;
  auto outcome = peer.call([&]() -> Awaitable<std::string> {
    auto wrong = peer.transport()->listen(Multiaddr::parse("/dns4/localhost/tcp/0").value());
    auto ok6 = peer.transport()->listen(Multiaddr::parse("/ip6/::1/tcp/0").value());
    co_return (wrong ? std::string("listened") : wrong.error().message()) + " | " +
        (ok6 ? ok6->to_string().substr(0, 13) : ok6.error().message());
  });
  EXPECT_EQ(outcome, "unsupported address | /ip6/::1/tcp/");
}

}  // namespace
}  // namespace libp2p::testing
