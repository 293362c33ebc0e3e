// Multibase: a one-character prefix naming the base, then the text in that
// base. Serves the CIDv1 text forms (base32 "b", base36 "k" for IPNS names)
// and certhash values (base64url "u"). Also the plain RFC 4648 codecs under
// it. Pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libp2p/src/bytes.h"

namespace libp2p::multibase {

enum class Base : char {
  Base16 = 'f',  // lower-case hex
  Base16Upper = 'F',
  Base32 = 'b',  // RFC 4648, lower-case, no padding
  Base32Upper = 'B',
  Base36 = 'k',  // lower-case
  Base36Upper = 'K',
  Base58Btc = 'z',
  Base64 = 'm',  // RFC 4648, no padding
  Base64Pad = 'M',
  Base64Url = 'u',  // URL-safe alphabet, no padding
  Base64UrlPad = 'U',
};

std::optional<Base> base_from_prefix(char prefix);

// "Unknown base code: X", "Invalid base string" (the multibase texts the
// system's multiaddress parser shows after "failed to parse: ").
struct Error {
  enum class Kind { EmptyInput, UnknownBase, InvalidBaseString };
  Kind kind;
  char code = 0;
  std::string message() const;
};

// Prefix and encoded text.
std::string encode(Base base, BytesView bytes);

struct Decoded {
  Base base;
  Bytes bytes;
};
Result<Decoded, Error> decode(std::string_view text);

// The same without the prefix. Decoders are strict: alphabet of the exact
// case (Base36 takes either case), padding only where the base has it, no
// non-zero bits left over.
std::string encode_raw(Base base, BytesView bytes);
std::optional<Bytes> decode_raw(Base base, std::string_view text);

}  // namespace libp2p::multibase
