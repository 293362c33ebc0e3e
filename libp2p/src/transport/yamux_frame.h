// The yamux frame header: 12 bytes, big-endian
//   version (0) | type | flags (16) | stream id (32) | length (32)
// where length is the Data payload size, a window delta, a ping value or a
// go-away code. Pure functions.
#pragma once

#include <array>
#include <cstdint>

#include "libp2p/src/bytes.h"
#include "libp2p/src/transport/byte_stream.h"

namespace libp2p::yamux {

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

namespace flag {
inline constexpr std::uint16_t kSyn = 0x1;
inline constexpr std::uint16_t kAck = 0x2;
inline constexpr std::uint16_t kFin = 0x4;
inline constexpr std::uint16_t kRst = 0x8;
}  // namespace flag

namespace go_away {
inline constexpr std::uint32_t kNormal = 0;
inline constexpr std::uint32_t kProtocolError = 1;
inline constexpr std::uint32_t kInternalError = 2;
}  // namespace go_away

struct Header {
  FrameType type;
  std::uint16_t flags;
  std::uint32_t stream_id;
  std::uint32_t length;
  friend bool operator==(const Header&, const Header&) = default;
};

std::array<std::uint8_t, kHeaderSize> encode(const Header& header);
// protocol_violation for a version other than 0, an unknown type, a flag
// outside the four, or a Ping/GoAway on a stream other than 0.
transport::IoResult<Header> decode(BytesView twelve_bytes);

}  // namespace libp2p::yamux
