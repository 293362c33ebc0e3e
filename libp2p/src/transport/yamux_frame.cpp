/*
 * Converts a frame header between its struct and its wire bytes, writing each field out by shifts
 * so that the host's byte order doesn't matter. The two directions mirror each other, but only
 * decoding validates; encoding writes whatever type, flags and stream id it is given.
 */
#include "libp2p/src/transport/yamux_frame.h"

#include "libp2p/src/transport/errors.h"

namespace libp2p::yamux {

namespace {
void put32(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 24);
  at[1] = static_cast<std::uint8_t>(v >> 16);
  at[2] = static_cast<std::uint8_t>(v >> 8);
  at[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t get32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}
}  // namespace

std::array<std::uint8_t, kHeaderSize> encode(const Header& header) {
  std::array<std::uint8_t, kHeaderSize> out{};
  out[0] = 0;
  out[1] = static_cast<std::uint8_t>(header.type);
  out[2] = static_cast<std::uint8_t>(header.flags >> 8);
  out[3] = static_cast<std::uint8_t>(header.flags);
  put32(out.data() + 4, header.stream_id);
  put32(out.data() + 8, header.length);
  return out;
}

transport::IoResult<Header> decode(BytesView in) {
  auto violation = [] { return Err(make_error_code(transport::Errc::protocol_violation)); };
  // The size test comes first because the later ones index into the input; bytes past the twelfth
  // are ignored. Bounding the type here keeps the cast below within the four enumerators.
  if (in.size() < kHeaderSize || in[0] != 0 || in[1] > 3) return violation();
  Header header{static_cast<FrameType>(in[1]), static_cast<std::uint16_t>((in[2] << 8) | in[3]), get32(in.data() + 4),
                get32(in.data() + 8)};
  // 0xf is the union of the four flags, so 0x0010 is rejected.
  if ((header.flags & ~0xf) != 0) return violation();
  bool session_frame = header.type == FrameType::Ping || header.type == FrameType::GoAway;
  if (session_frame && header.stream_id != 0) return violation();
  return header;
}

}  // namespace libp2p::yamux
