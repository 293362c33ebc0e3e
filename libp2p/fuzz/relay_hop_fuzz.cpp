// The hop exchange with the input as the peer: the relay reading the first
// message of a hop stream (and refusing what is no request), and a client
// reading the relay's answer to RESERVE and checking its reservation.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdint>
#include <cstdlib>

#include "libp2p/fuzz/scripted_stream.h"
#include "libp2p/src/relay/client.h"
#include "libp2p/src/relay/hop_server.h"

namespace {

boost::asio::awaitable<void> serve(libp2p::transport::ByteStream& stream) {
  auto request = co_await libp2p::relay::read_hop_request(stream);
  // A CONNECT always names a valid peer; nothing else passes.
  if (request && request->type == libp2p::relay::HopMessage::CONNECT && !request->peer) std::abort();
  if (request && request->type == libp2p::relay::HopMessage::STATUS) std::abort();
}

boost::asio::awaitable<void> reserve(libp2p::transport::ByteStream& stream) {
  auto reply = co_await libp2p::relay::read_hop(stream);
  if (!reply) co_return;
  const auto relay = libp2p::PeerId::from_public_key(libp2p::Ed25519PrivateKey::generate().public_key());
  auto reservation = libp2p::relay::read_reservation(*reply, relay, relay, 1000);
  if (!reservation) co_return;
  if (reservation->expire <= 1000) std::abort();
  for (const auto& a : reservation->addresses) {
    if (a.peer_id() != relay || a.has(libp2p::Protocol::P2pCircuit)) std::abort();
  }
  (void)libp2p::relay::debug_form(reservation->limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  libp2p::BytesView input(data, size);
  boost::asio::io_context context;
  libp2p::fuzzing::ScriptedStream server_side(context, input), client_side(context, input);
  boost::asio::co_spawn(context, serve(server_side), boost::asio::detached);
  boost::asio::co_spawn(context, reserve(client_side), boost::asio::detached);
  context.run();
  // Exactly one message is taken: never a read past what one frame needs.
  if (server_side.largest_read() > libp2p::relay::kMaxMessageSize) std::abort();
  return 0;
}
