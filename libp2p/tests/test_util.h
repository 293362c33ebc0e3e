// Helpers shared by the libp2p subset's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "libp2p/src/bytes.h"

namespace libp2p::testing {

// Bytes from hex (spaces allowed, for readable vectors); fails the test on bad hex.
inline Bytes H(std::string_view hex) {
  std::string compact;
  for (char c : hex) {
    if (c != ' ') compact.push_back(c);
  }
  auto bytes = from_hex(compact);
  EXPECT_TRUE(bytes.has_value()) << "bad hex in test: " << hex;
  return bytes.value_or(Bytes{});
}

}  // namespace libp2p::testing
