// The DCUtR exchange with the input as the other side, in both roles: the
// inbound side reading the answer to its CONNECT, the outbound side reading
// CONNECT and then SYNC. Whatever CONNECT came is sifted for the addresses
// to dial: TCP only, never a circuit, at most 8.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdint>
#include <cstdlib>

#include "libp2p/fuzz/scripted_stream.h"
#include "libp2p/src/dcutr/messages.h"

namespace {

using namespace libp2p;

const PeerId& other_side() {
  static const PeerId id = PeerId::from_public_key(Ed25519PrivateKey::from_seed(Bytes(32, 9)).value().public_key());
  return id;
}

const std::vector<Multiaddr>& own() {
  static const std::vector<Multiaddr> addresses = {Multiaddr::parse("/ip4/5.1.0.2/tcp/4001").value()};
  return addresses;
}

void sift(const dcutr::HolePunch& connect) {
  auto addresses = dcutr::dial_addresses(connect, other_side());
  if (addresses.size() > dcutr::kMaxDialAddresses) std::abort();
  for (const auto& a : addresses) {
    const auto& parts = a.components();
    if (a.has(Protocol::P2pCircuit) || parts.size() != 2 || parts[1].protocol() != Protocol::Tcp) std::abort();
  }
}

boost::asio::awaitable<void> as_inbound_side(transport::ByteStream& stream) {
  auto agreed = co_await dcutr::initiate(stream, own());
  if (agreed) sift(agreed->connect);
}

boost::asio::awaitable<void> as_outbound_side(transport::ByteStream& stream) {
  auto connect = co_await dcutr::read_connect(stream);
  if (!connect) co_return;
  sift(*connect);
  (void)co_await dcutr::answer_connect(stream, own());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BytesView input(data, size);
  boost::asio::io_context context;
  fuzzing::ScriptedStream inbound(context, input), outbound(context, input);
  boost::asio::co_spawn(context, as_inbound_side(inbound), boost::asio::detached);
  boost::asio::co_spawn(context, as_outbound_side(outbound), boost::asio::detached);
  context.run();
  // Nothing over 4 KiB is ever taken in.
  if (inbound.largest_read() > dcutr::kMaxMessageSize || outbound.largest_read() > dcutr::kMaxMessageSize) {
    std::abort();
  }
  return 0;
}
