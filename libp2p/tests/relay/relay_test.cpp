// Circuit relay v2 between our own nodes on loopback: our hop server with
// our client, and scripted peers where a real one would not misbehave.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "libp2p/src/messages/protobuf.h"
#include "libp2p/src/record/envelope.h"
#include "libp2p/src/transport/errors.h"
#include "libp2p/tests/relay/relay_nodes.h"

namespace libp2p::testing {
namespace {

using namespace std::chrono_literals;
using transport::Awaitable;
using transport::IoResult;

constexpr std::string_view kEcho = "/echo/1.0.0";

std::string text(BytesView b) { return std::string(b.begin(), b.end()); }

// Serves kEcho on `node`: whatever comes back until the end.
void serve_echo(SwarmNode& node) {
  node.call([&node]() -> Awaitable<bool> {
    node.swarm()->set_handler(std::string(kEcho),
                              [](auto, std::shared_ptr<yamux::Stream> stream, auto) -> Awaitable<void> {
                                std::array<std::uint8_t, 4096> buffer{};
                                for (;;) {
                                  auto n = co_await stream->read_some(buffer);
                                  if (!n) break;
                                  if (co_await stream->write(BytesView(buffer.data(), *n))) co_return;
                                }
                                co_await stream->close_write();
                              });
    co_return true;
  });
}

// Sends `data` on a new kEcho stream of `connection` and reads it back.
Awaitable<IoResult<Bytes>> echo(std::shared_ptr<transport::Connection> connection, Bytes data) {
  auto opened = co_await connection->open_stream(std::string(kEcho));
  if (!opened) co_return Err(opened.error());
  auto& stream = *opened->stream;
  if (auto ec = co_await stream.write(data)) co_return Err(ec);
  co_await stream.close_write();
  Bytes back;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) {
      if (n.error() == boost::asio::error::eof) break;
      co_return Err(n.error());
    }
    back.insert(back.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return back;
}

Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

TEST(Relay, CircuitCarriesAnExchangeBothWays) {
  RelayNode relay;
  auto relay_address = relay.start();
  ClientNode listener, dialer;
  serve_echo(listener);
  ASSERT_TRUE(listener.listen_via(relay_address));
  auto accepted = listener.next_relay_event<relay::ReservationAccepted>();
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(accepted->renewal);
  EXPECT_EQ(accepted->limit, (relay::Limit{120, 128 * 1024}));
  auto announced = listener.next_event<swarm::NewListenAddress>();
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->address, relay_address.with(Component::p2p_circuit()));

  auto connection = dialer.dial(circuit(relay_address, listener.peer()));
  ASSERT_TRUE(connection) << connection.error().message();
  EXPECT_EQ((*connection)->remote_peer(), listener.peer());
  auto out = dialer.next_relay_event<relay::OutboundCircuit>();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->peer, listener.peer());
  auto in = listener.next_relay_event<relay::InboundCircuit>();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->peer, dialer.peer());
  auto joined = listener.next_event<swarm::ConnectionEstablished>();
  ASSERT_TRUE(joined);
  // The first is the connection to the relay.
  if (!joined->relayed) joined = listener.next_event<swarm::ConnectionEstablished>();
  ASSERT_TRUE(joined);
  EXPECT_TRUE(joined->relayed);
  EXPECT_EQ(joined->limit, (swarm::ConnectionLimit{120, 128 * 1024}));

  auto data = pattern(20000);
  auto back =
      *dialer.call([&]() -> Awaitable<std::optional<IoResult<Bytes>>> { co_return co_await echo(*connection, data); });
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, data);
  EXPECT_EQ(relay.circuits(), 1u);
}

}  // namespace
}  // namespace libp2p::testing
