#include "common/src/random.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdio>
#include <cstdlib>

namespace zarnu_common {
namespace {

// sodium_init is idempotent and thread-safe; it only fails when the
// kernel's generator cannot be reached, and then nothing secret can be
// made. An end, not an exception: callers include C libraries' callbacks,
// which an exception must not unwind through.
void ensure_initialised() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::fputs("libsodium could not be initialised\n", stderr);
    std::abort();
  }
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  ensure_initialised();
  randombytes_buf(out.data(), out.size());
}

std::string random_alphanumeric(std::size_t length) {
  ensure_initialised();
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kLetters = sizeof kAlphabet - 1;
  // Bytes below the largest multiple of the alphabet's size map onto it
  // evenly; the rest are drawn again. The bytes come a buffer at a time:
  // the generator makes a system call for every draw, and one per letter
  // was most of what naming a block file cost the node.
  constexpr unsigned kEven = 256 / kLetters * kLetters;
  std::string out;
  out.reserve(length);
  std::array<std::uint8_t, 64> drawn{};
  while (out.size() < length) {
    const std::size_t count = std::min(drawn.size(), length - out.size() + 8);
    randombytes_buf(drawn.data(), count);
    for (std::size_t i = 0; i < count && out.size() < length; ++i) {
      if (drawn[i] < kEven) out.push_back(kAlphabet[drawn[i] % kLetters]);
    }
  }
  return out;
}

Uuid random_uuid_v4() {
  auto uuid = random_array<16>();
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid;
}

std::string uuid_text(const Uuid& uuid) {
  boost::uuids::uuid value;
  std::copy(uuid.begin(), uuid.end(), value.begin());
  return boost::uuids::to_string(value);
}

}  // namespace zarnu_common
