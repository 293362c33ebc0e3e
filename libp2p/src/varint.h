// The multiformats unsigned varint: little-endian base 128, at most 9 bytes
// (63 bits), minimal encoding only. It frames multihash and multiaddr codes
// and lengths and every length-prefixed libp2p message. Pure functions,
// callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "libp2p/src/bytes.h"

namespace libp2p::varint {

inline constexpr std::size_t kMaxBytes = 9;

// Texts are those of the unsigned-varint decoder the system quotes after
// "failed to decode unsigned varint: ".
enum class Error {
  Insufficient,  // "not enough input bytes"
  Overflow,      // "input bytes exceed maximum"
  NotMinimal,    // "encoding is not minimal"
};
std::string message(Error e);

struct Decoded {
  std::uint64_t value;
  std::size_t length;  // bytes consumed
};

// Reads one varint from the front of `in`.
Result<Decoded, Error> decode(BytesView in);

// Appends the encoding of `value` (which must be below 2^63) to `out`.
void encode(std::uint64_t value, Bytes& out);
Bytes encode(std::uint64_t value);
std::size_t encoded_size(std::uint64_t value);

}  // namespace libp2p::varint
