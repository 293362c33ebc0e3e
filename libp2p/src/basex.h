// Positional base conversion with an arbitrary alphabet (leading zero bytes
// kept as leading first-alphabet characters): the engine under Base58 and
// Base36. Internal to the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libp2p/src/bytes.h"

namespace libp2p::detail {

// Maps a byte to its digit value, or 0xff for a byte outside the alphabet.
using DigitTable = std::array<std::uint8_t, 256>;
DigitTable make_digit_table(std::string_view alphabet, bool fold_case);

std::string basex_encode(BytesView bytes, std::string_view alphabet);

// On failure returns the index of the first byte outside the table.
Result<Bytes, std::size_t> basex_decode(std::string_view text, std::size_t base, const DigitTable& table);

}  // namespace libp2p::detail
