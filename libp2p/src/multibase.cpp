/*
 * Converts bytes to and from multibase text, where the first character selects one of eleven
 * bases. encode() puts that character before the output of encode_raw(); decode() reads it back,
 * then hands the rest to decode_raw(). Hex, Base32 and Base64 share one bit-shifting codec driven
 * by an Rfc4648 record, while Base36 and Base58 treat the input as one large number and go to the
 * basex and base58 helpers. No state is kept between calls except a Base36 lookup table built on
 * first use.
 */
#include "libp2p/src/multibase.h"

#include "libp2p/src/base58.h"
#include "libp2p/src/basex.h"

namespace libp2p::multibase {

namespace {

constexpr std::string_view kHexLower = "0123456789abcdef";
constexpr std::string_view kHexUpper = "0123456789ABCDEF";
constexpr std::string_view kB32Lower = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kB32Upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kB36Lower = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kB36Upper = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Rfc4648 {
  std::string_view alphabet;
  int bits;  // per character
  bool pad;
};

// Gives a value only for the eight bases whose digits hold a whole number of bits. Base36 and
// Base58 yield nullopt, so callers must deal with those before dereferencing the result.
std::optional<Rfc4648> rfc4648(Base base) {
  switch (base) {
    case Base::Base16: return Rfc4648{kHexLower, 4, false};
    case Base::Base16Upper: return Rfc4648{kHexUpper, 4, false};
    case Base::Base32: return Rfc4648{kB32Lower, 5, false};
    case Base::Base32Upper: return Rfc4648{kB32Upper, 5, false};
    case Base::Base64: return Rfc4648{kB64, 6, false};
    case Base::Base64Pad: return Rfc4648{kB64, 6, true};
    case Base::Base64Url: return Rfc4648{kB64Url, 6, false};
    case Base::Base64UrlPad: return Rfc4648{kB64Url, 6, true};
    default: return std::nullopt;
  }
}

// Collects bytes in a buffer and emits a character whenever enough bits are waiting. In Base64 the
// byte 0x4d gives 19 ("T") and leaves the bits 01. High bits already emitted stay in the buffer,
// and the mask strips them.
std::string bits_encode(BytesView bytes, const Rfc4648& c) {
  std::string out;
  const unsigned mask = (1u << c.bits) - 1;
  unsigned buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= c.bits) {
      bits -= c.bits;
      out.push_back(c.alphabet[(buffer >> bits) & mask]);
    }
  }
  // The last bits are shifted left so that zeros fill the character: the 01 left from 0x4d becomes
  // 010000, or 16 ("Q"), and the padded form is "TQ==".
  if (bits > 0) out.push_back(c.alphabet[(buffer << (c.bits - bits)) & mask]);
  if (c.pad) {
    // A group is the least common multiple of 8 and the character width.
    const std::size_t group = c.bits == 6 ? 4 : (c.bits == 5 ? 8 : 2);
    while (out.size() % group != 0) out.push_back('=');
  }
  return out;
}

std::optional<Bytes> bits_decode(std::string_view text, const Rfc4648& c) {
  // Padding is checked as a whole and cut off here, so an "=" further inside the text meets the
  // alphabet check and fails.
  if (c.pad) {
    const std::size_t group = c.bits == 6 ? 4 : (c.bits == 5 ? 8 : 2);
    if (text.size() % group != 0) return std::nullopt;
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '=') --end;
    // A full group of padding carries no data, so "====" is refused; an empty text passes and
    // decodes to no bytes.
    if (text.size() - end >= group) return std::nullopt;
    text = text.substr(0, end);
  }
  const detail::DigitTable table = detail::make_digit_table(c.alphabet, false);
  Bytes out;
  out.reserve(text.size() * static_cast<std::size_t>(c.bits) / 8);
  unsigned buffer = 0;
  int bits = 0;
  for (char ch : text) {
    const std::uint8_t v = table[static_cast<unsigned char>(ch)];
    if (v == 0xff) return std::nullopt;
    // At most 7 bits are waiting before a character adds up to 6, so 16 bits hold all that is
    // still needed.
    buffer = ((buffer << c.bits) | v) & 0xffffu;
    bits += c.bits;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  // Left-over bits must be fewer than one character and all zero.
  if (bits >= c.bits || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  // Reaching this point means each byte string has a single accepted spelling in the base. "TQ"
  // decodes to 0x4d, while "TR" leaves the bits 0001 and is refused, as is a lone "T", whose 6
  // bits make no byte.
  return out;
}

}  // namespace

std::optional<Base> base_from_prefix(char prefix) {
  switch (prefix) {
    case 'f':
    case 'F':
    case 'b':
    case 'B':
    case 'k':
    case 'K':
    case 'z':
    case 'm':
    case 'M':
    case 'u':
    // The enumerators have their prefix characters as values, so the cast is the whole mapping. A
    // new base needs a case here as well as in the enum.
    case 'U': return static_cast<Base>(prefix);
    default: return std::nullopt;
  }
}

std::string Error::message() const {
  switch (kind) {
    case Kind::EmptyInput: return "Invalid base string";
    case Kind::UnknownBase: return std::string("Unknown base code: ") + code;
    case Kind::InvalidBaseString: return "Invalid base string";
  }
  return "Invalid base string";
}

std::string encode_raw(Base base, BytesView bytes) {
  switch (base) {
    case Base::Base36: return detail::basex_encode(bytes, kB36Lower);
    case Base::Base36Upper: return detail::basex_encode(bytes, kB36Upper);
    case Base::Base58Btc: return base58::encode(bytes);
    // The dereference relies on rfc4648() covering each base not listed above; a base added to the
    // enum needs an entry in one of the two places.
    default: return bits_encode(bytes, *rfc4648(base));
  }
}

std::optional<Bytes> decode_raw(Base base, std::string_view text) {
  // Base36 and Base58 decode in time that grows with the square of the
  // length; what comes through here (CIDs, multihashes, peer ids) takes a
  // tenth of this at most.
  constexpr std::size_t kMaxPositionalText = 1024;
  switch (base) {
    case Base::Base36:
    case Base::Base36Upper: {
      // The length is tested before decoding starts, so an overlong text costs nothing. Base58
      // gets the same limit through decode_bounded().
      if (text.size() > kMaxPositionalText) return std::nullopt;
      static const detail::DigitTable table = detail::make_digit_table(kB36Lower, true);
      auto r = detail::basex_decode(text, 36, table);
      if (!r) return std::nullopt;
      return std::move(r.value());
    }
    case Base::Base58Btc: {
      auto r = base58::decode_bounded(text, kMaxPositionalText);
      if (!r) return std::nullopt;
      return std::move(r.value());
    }
    default: return bits_decode(text, *rfc4648(base));
  }
}

std::string encode(Base base, BytesView bytes) { return static_cast<char>(base) + encode_raw(base, bytes); }

Result<Decoded, Error> decode(std::string_view text) {
  // Must come first, since text[0] is read next. A prefix with nothing after it is not empty
  // input: "f" decodes to zero bytes.
  if (text.empty()) return Err(Error{Error::Kind::EmptyInput});
  const auto base = base_from_prefix(text[0]);
  if (!base) return Err(Error{Error::Kind::UnknownBase, text[0]});
  auto bytes = decode_raw(*base, text.substr(1));
  if (!bytes) return Err(Error{Error::Kind::InvalidBaseString});
  return Decoded{*base, std::move(*bytes)};
}

}  // namespace libp2p::multibase
