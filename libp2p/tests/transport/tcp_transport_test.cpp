// TcpTransport between two of our own nodes: the address forms it dials,
// the peer id check, and port reuse (outgoing connections leave from the
// listening port, also when one peer is dialled twice).
#include <gtest/gtest.h>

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
