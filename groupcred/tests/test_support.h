// Helpers shared by the group-credential tests: hex, the fixed
// inputs, and a fresh-randomness source.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "groupcred/src/groupcred.h"

namespace groupcred::testing {

// Writes lower-case digits, high nibble first, which is the form the pinned strings are compared
// in.
inline std::string hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(digits[x >> 4]);
    s.push_back(digits[x & 15]);
  }
  return s;
}

// Expects lower-case digits and does not check them. Digits are taken in pairs, so a last unpaired
// one is dropped.
inline Bytes unhex(std::string_view s) {
  Bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(s[i]) << 4 | nibble(s[i + 1])));
  return out;
}

// Gives from, from + 1 and so on, wrapping after 0xFF: counting<32>(0x20) runs from 0x20 to 0x3F.
template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t from) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(from + i);
  return a;
}

// Differs on each run, so tests using it can assert properties but no exact bytes.
inline Randomness fresh() {
  Randomness r;
  randombytes_buf(r.data(), r.size());
  return r;
}

inline Aci fresh_aci() {
  Aci a;
  randombytes_buf(a.data(), a.size());
  return a;
}

// The pinned inputs of the construction.
inline constexpr std::uint32_t kDay = 19723;  // 2024-01-01
// The 32-byte inputs cover separate byte ranges, so swapping two of them changes the result. The
// pinned vectors depend on these values.
inline GroupMasterKey pinned_master() { return GroupMasterKey(counting<32>(0x00)); }
inline Aci pinned_aci() { return counting<16>(0x00); }
inline Randomness server_seed() { return counting<32>(0x20); }
inline Randomness blob_randomness() { return counting<32>(0x40); }
inline Randomness issue_randomness() { return counting<32>(0x60); }
inline Randomness present_randomness() { return counting<32>(0x80); }

}  // namespace groupcred::testing
