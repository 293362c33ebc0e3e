// The bytes of a text as a byte span, for the byte-span interfaces (AEAD,
// codecs, keys) that take text the protobuf or a file handed over. A view:
// it lives no longer than the text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zarnu_common {

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace zarnu_common
