// The process's one source of random bytes: libsodium's generator, which
// reads the kernel's and is safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zarnu_common {

void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  random_bytes(out);
  return out;
}

// `length` characters from [A-Za-z0-9], uniformly.
std::string random_alphanumeric(std::size_t length);

// A random version 4 UUID (RFC 4122 variant), and its 36-character text:
// lower-case hexadecimal in groups of 8, 4, 4, 4 and 12 joined by "-".
using Uuid = std::array<std::uint8_t, 16>;
Uuid random_uuid_v4();
std::string uuid_text(const Uuid& uuid);

}  // namespace zarnu_common
