/*
 * Converts between bytes and Base58 text by handing the arithmetic to the basex functions, and
 * words the decoding errors. decode_bounded checks the length and passes on to decode, which looks
 * at the characters before any conversion starts. Both report through Error, whose message() picks
 * its wording by kind.
 */
#include "libp2p/src/base58.h"

#include <cstdio>

#include "libp2p/src/basex.h"

namespace libp2p::base58 {

namespace {

const detail::DigitTable& table() {
  // Built on the first call and shared from then on; the language makes this initialisation happen
  // once even when threads race to it.
  static const detail::DigitTable t = detail::make_digit_table(kAlphabet, false);
  return t;
}

// Rust's `{:?}` of an ASCII char, which is how the system's decoder quotes
// the offending character.
std::string quoted(char c) {
  switch (c) {
    case '\0': return "'\\0'";
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  // Through unsigned char, so that the comparison and %x see 0 to 255 and no sign-extended value.
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7f) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\u{%x}'", u);
    return buf;
  }
  return std::string("'") + c + "'";
}

}  // namespace

std::string Error::message() const {
  if (kind == Kind::TooLong) {
    return "provided string of " + std::to_string(index) + " characters is longer than the " + std::to_string(limit) +
           " decoded";
  }
  if (kind == Kind::NonAsciiCharacter) {
    return "provided string contained non-ascii character starting at byte " + std::to_string(index);
  }
  return "provided string contained invalid character " + quoted(character) + " at byte " + std::to_string(index);
}

std::string encode(BytesView bytes) { return detail::basex_encode(bytes, kAlphabet); }

Result<Bytes, Error> decode(std::string_view text) {
  // The system's decoder reports the first offending byte, whichever kind.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u > 127) return Err(Error{Error::Kind::NonAsciiCharacter, 0, i});
    if (table()[u] == 0xff) return Err(Error{Error::Kind::InvalidCharacter, text[i], i});
  }
  // The loop has let through only characters that have a digit, so basex_decode has no failing
  // input left and its value can be taken unchecked.
  auto r = detail::basex_decode(text, 58, table());
  return std::move(r.value());
}

Result<Bytes, Error> decode_bounded(std::string_view text, std::size_t limit) {
  if (text.size() > limit) return Err(Error{Error::Kind::TooLong, 0, text.size(), limit});
  return decode(text);
}

}  // namespace libp2p::base58
