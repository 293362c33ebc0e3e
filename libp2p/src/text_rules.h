// The text rules the system's multiaddress parser inherits from its
// original implementation language: IPv4 / IPv6 address syntax and display
// (RFC 5952, "::ffff:a.b.c.d" for v4-mapped), unsigned integer parsing and
// the error texts of both, and UTF-8 validation with its error text.
// Internal to the library.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libp2p/src/bytes.h"

namespace libp2p::detail {

// Dotted quad, 1 to 3 decimal digits each, no leading zeros, <= 255.
std::optional<std::array<std::uint8_t, 4>> parse_ip4(std::string_view text);
// Eight hex groups of 1 to 4 digits, one "::" for a run of zero groups, an
// optional trailing dotted quad; no zone.
std::optional<std::array<std::uint8_t, 16>> parse_ip6(std::string_view text);
std::string format_ip4(BytesView four);
std::string format_ip6(BytesView sixteen);

// Decimal unsigned integer no larger than `max` (a leading "+" allowed).
// The error texts: "cannot parse integer from empty string", "invalid digit
// found in string", "number too large to fit in target type".
Result<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max);

// Nothing for valid UTF-8; otherwise "invalid utf-8 sequence of N bytes
// from index I" or "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error(BytesView bytes);

}  // namespace libp2p::detail
