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
// outside the alphabet, reading from the first on; `decode_bounded` refuses
// a text longer than its bound before it looks at any character.
struct Error {
  enum class Kind { InvalidCharacter, NonAsciiCharacter, TooLong };
  Kind kind;
  char character;         // InvalidCharacter only
  std::size_t index;      // byte index into the text; TooLong: its length
  std::size_t limit = 0;  // TooLong only
  // "provided string contained invalid character 'X' at byte N" (the
  // character written as Rust's debug form of a char: \' \\ \t \n \r \0
  // and \u{..} for other control characters),
  // "provided string contained non-ascii character starting at byte N", or
  // "provided string of N characters is longer than the M decoded".
  std::string message() const;
};

std::string encode(BytesView bytes);
Result<Bytes, Error> decode(std::string_view text);
// For texts a peer or a caller hands over without a length of their own.
Result<Bytes, Error> decode_bounded(std::string_view text, std::size_t limit);

}  // namespace libp2p::base58
