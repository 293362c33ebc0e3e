// Byte strings as the libp2p subset passes them around: owned `Bytes`, viewed
// `BytesView`, and the hexadecimal text form used by tests and debug output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/byte_view.h"
#include "common/src/result.h"

namespace libp2p {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

template <typename T, typename E>
using Result = zarnu_common::Result<T, E>;
using zarnu_common::Err;

// Lower-case hexadecimal, two digits a byte.
std::string to_hex(BytesView bytes);
// Either case; nothing for an odd length or a non-hex character.
std::optional<Bytes> from_hex(std::string_view text);

using zarnu_common::as_bytes;

}  // namespace libp2p
