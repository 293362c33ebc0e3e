/*
 * Reads counted and raw bytes through one cursor, which moves only when a read succeeds; the first
 * failure stops all later reads.
 */
#include "common/src/compact_bytes.h"

namespace zarnu_common::compact {

std::span<const std::uint8_t> Reader::raw(std::size_t n) {
  if (!ok()) return {};
  // Comparing with what is left avoids a sum that could overflow. With 10 bytes, 8 of them
  // consumed, asking for 4 reports "need 12, got 10".
  if (n > remaining()) {
    fail("not enough bytes (need " + std::to_string(pos_ + n) + ", got " + std::to_string(in_.size()) + ")");
    return {};
  }
  const auto out = in_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::vector<std::uint8_t> Reader::bytes() {
  const auto count = sequence_count();
  if (!ok()) return {};
  const auto got = raw(static_cast<std::size_t>(count));
  return {got.begin(), got.end()};
}

std::uint64_t Reader::sequence_count() {
  const auto count = u64();
  if (ok() && count > remaining()) {
    fail("not enough bytes (sequence of " + std::to_string(count) + " elements, " + std::to_string(remaining()) +
         " bytes left)");
    return 0;
  }
  return count;
}

void Reader::fail(std::string message) {
  // An empty message would read as success, since ok() tests for emptiness.
  if (ok()) error_.message = message.empty() ? std::string("refused") : std::move(message);
}

}  // namespace zarnu_common::compact
