// Helpers shared by the protocol part's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/src/bytes.h"

namespace zarnu_protocol::testing {

// Bytes from hex (blanks allowed, for readable vectors); fails the test on bad hex.
inline std::vector<std::uint8_t> H(std::string_view hex) {
  std::string compact;
  for (char c : hex) {
    if (c != ' ') compact.push_back(c);
  }
  auto bytes = libp2p::from_hex(compact);
  EXPECT_TRUE(bytes.has_value()) << "bad hex in test: " << hex;
  return bytes.value_or(std::vector<std::uint8_t>{});
}

inline std::string hex(std::span<const std::uint8_t> bytes) { return libp2p::to_hex(bytes); }

inline std::string text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace zarnu_protocol::testing
