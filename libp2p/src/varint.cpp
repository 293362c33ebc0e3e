/*
 * Reads and writes integers in groups of seven bits, lowest group first, with the top bit of each
 * byte saying that another follows: 300 becomes 0xAC 0x02.
 */
#include "libp2p/src/varint.h"

namespace libp2p::varint {

std::string message(Error e) {
  switch (e) {
    case Error::Insufficient: return "not enough input bytes";
    case Error::Overflow: return "input bytes exceed maximum";
    case Error::NotMinimal: return "encoding is not minimal";
  }
  return "invalid varint";
}

Result<Decoded, Error> decode(BytesView in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i == kMaxBytes) return Err(Error::Overflow);
    const std::uint8_t b = in[i];
    // The ninth byte is shifted by 56, so the result stays within 63 bits.
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A zero last byte of a multi-byte form could have been dropped.
      if (b == 0 && i > 0) return Err(Error::NotMinimal);
      return Decoded{value, i + 1};
    }
  }
  // Nine continuation bytes end the loop before its own limit check fires, hence the size test
  // here.
  return Err(in.size() >= kMaxBytes ? Error::Overflow : Error::Insufficient);
}

void encode(std::uint64_t value, Bytes& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

Bytes encode(std::uint64_t value) {
  Bytes out;
  encode(value, out);
  return out;
}

std::size_t encoded_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

}  // namespace libp2p::varint
