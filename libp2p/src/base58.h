// Base58 with the Bitcoin alphabet, the one Base58 codec of the project:
// peer ids, share ids, pass ids and invite codes all use it. Each leading
// zero byte is one leading "1"; the empty byte string is the empty text.
// Pure functions, callable from any thread; decoding is quadratic in the
// text length, so callers bound what they feed it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "libp2p/src/bytes.h"

namespace libp2p::base58 {

inline constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The decoder stops at the first byte above 127 or the first character
// outside the alphabet, reading from the first on.
struct Error {
  enum class Kind { InvalidCharacter, NonAsciiCharacter };
  Kind kind;
  char character;     // InvalidCharacter only
  std::size_t index;  // byte index into the text
  // "provided string contained invalid character 'X' at byte N" (the
  // character written as Rust's debug form of a char: \' \\ \t \n \r \0
  // and \u{..} for other control characters), or
  // "provided string contained non-ascii character starting at byte N".
  std::string message() const;
};

std::string encode(BytesView bytes);
Result<Bytes, Error> decode(std::string_view text);

}  // namespace libp2p::base58
