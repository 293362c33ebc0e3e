/*
 * Reads and writes single messages that carry their size in front as a varint. The reader collects
 * the prefix, checks the announced size against the caller's limit and only then allocates and
 * fills the body, while the writer sends prefix and message in one write.
 */
#include "libp2p/src/transport/framing.h"

#include <array>

#include "libp2p/src/varint.h"

namespace libp2p::transport {

Awaitable<IoResult<Bytes>> read_frame(ByteStream& stream, std::size_t max_size) {
  // The prefix byte by byte: nothing past the message may be taken.
  std::array<std::uint8_t, varint::kMaxBytes> prefix{};
  std::size_t length = 0;
  for (std::size_t have = 0;; ++have) {
    if (have == prefix.size()) co_return Err(make_error_code(Errc::protocol_violation));
    auto n = co_await stream.read_some(std::span(prefix.data() + have, 1));
    if (!n) co_return Err(n.error());
    // A set high bit means that more prefix bytes follow. For 0xAC 0x02 the first byte continues
    // and the second ends the prefix, giving 44 + 2 * 128 = 300.
    if ((prefix[have] & 0x80) != 0) continue;
    auto decoded = varint::decode(BytesView(prefix.data(), have + 1));
    if (!decoded) co_return Err(make_error_code(Errc::protocol_violation));
    // Checked before the allocation and before narrowing to size_t, so a peer cannot make us
    // reserve more than `max_size` by announcing a huge length.
    if (decoded->value > max_size) co_return Err(make_error_code(Errc::message_too_large));
    length = static_cast<std::size_t>(decoded->value);
    break;
  }
  Bytes message(length);
  if (length > 0) {
    if (auto ec = co_await read_exact(stream, message)) co_return Err(ec);
  }
  co_return message;
}

Awaitable<error_code> write_message(ByteStream& stream, const google::protobuf::MessageLite& message) {
  co_return co_await stream.write(pb::encode_length_prefixed(message));
}

}  // namespace libp2p::transport
