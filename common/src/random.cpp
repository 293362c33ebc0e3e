#include "common/src/random.h"

#include <sodium.h>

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
  std::string out(length, 'A');
  for (auto& c : out) c = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return out;
}

}  // namespace zarnu_common
