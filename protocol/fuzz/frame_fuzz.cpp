// Frames as a peer's substream delivers them. The first byte picks the
// message type and how many bytes each read yields; the rest is the stream.
// What reads must frame again to bytes that read back to the same message,
// taking that frame to its last byte and no further.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/src/p2p/codec.h"
#include "protocol/src/p2p/memory_stream.h"

namespace {

namespace asio = boost::asio;
using zarnu_protocol::p2p::Codec;
using zarnu_protocol::p2p::MemoryStream;

template <typename M>
asio::awaitable<zarnu_common::Result<M, zarnu_protocol::p2p::CodecError>> read(MemoryStream& stream) {
  const Codec codec;
  if constexpr (std::is_same_v<M, zarnu_protocol::p2p::Request>) {
    co_return co_await codec.read_request(stream);
  } else {
    co_return co_await codec.read_response(stream);
  }
}

template <typename M>
void check(const std::uint8_t* data, std::size_t size, std::size_t piece) {
  MemoryStream stream(std::vector<std::uint8_t>(data, data + size), piece);
  auto message = zarnu_protocol::p2p::run_to_end(read<M>(stream));
  if (!message.ok()) {
    (void)message.error().message();
    return;
  }
  auto frame = zarnu_protocol::p2p::encode_frame(*message);
  if (!frame.ok()) std::abort();  // it was read, so it is within the limit
  MemoryStream again(*frame, piece);
  auto reread = zarnu_protocol::p2p::run_to_end(read<M>(again));
  if (!reread.ok() || again.consumed() != frame->size()) std::abort();
  auto reframe = zarnu_protocol::p2p::encode_frame(*reread);
  if (!reframe.ok() || *reframe != *frame) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::size_t piece = (control & 0x0f) == 0 ? SIZE_MAX : (control & 0x0f);
  if ((control & 0x80) == 0) {
    check<zarnu_protocol::p2p::Request>(data + 1, size - 1, piece);
  } else {
    check<zarnu_protocol::p2p::Response>(data + 1, size - 1, piece);
  }
  return 0;
}
