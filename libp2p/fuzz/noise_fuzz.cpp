// The Noise handshake reader: the input is the other side's frames, read by
// a responder (first message, then the third) or an initiator (the second);
// the payload reader on its own; and the secure channel's frame reader.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdint>

#include "libp2p/fuzz/scripted_stream.h"
#include "libp2p/src/transport/noise.h"
#include "libp2p/src/transport/secure_channel.h"

namespace {

using libp2p::noise::Role;

boost::asio::awaitable<void> shake(libp2p::transport::ByteStream& stream, Role role) {
  auto identity = libp2p::Ed25519PrivateKey::from_seed(libp2p::Bytes(32, 7)).value();
  const std::span<const std::string> no_muxers;
  const std::optional<libp2p::PeerId> anyone;
  (void)co_await libp2p::noise::handshake(stream, role, identity, no_muxers, anyone);
}

boost::asio::awaitable<void> read_channel(std::unique_ptr<libp2p::transport::ByteStream> raw) {
  libp2p::noise::Key key{};
  libp2p::noise::SecureChannel channel(std::move(raw), libp2p::noise::CipherState(key),
                                       libp2p::noise::CipherState(key));
  std::vector<std::uint8_t> out(1000);
  while (co_await channel.read_some(out)) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  libp2p::BytesView input(data + 1, size - 1);
  boost::asio::io_context context;
  switch (data[0] % 4) {
    case 0:
    case 1: {
      auto stream = std::make_unique<libp2p::fuzzing::ScriptedStream>(context, input);
      boost::asio::co_spawn(context, shake(*stream, data[0] % 4 == 0 ? Role::Responder : Role::Initiator),
                            boost::asio::detached);
      context.run();
      break;
    }
    case 2: (void)libp2p::noise::verify_payload(input, libp2p::Bytes(32, 9)); break;
    case 3:
      boost::asio::co_spawn(context, read_channel(std::make_unique<libp2p::fuzzing::ScriptedStream>(context, input)),
                            boost::asio::detached);
      context.run();
      break;
  }
  return 0;
}
