/*
 * Decodes fixed-size objects field by field after one size check at construction. Typed reads go
 * through take, which advances the position and gives an empty span once an error is set. The
 * fields a decoder reads must therefore add up to no more than the size it declared.
 */
#include "groupcred/src/wire.h"

#include <algorithm>

#include "groupcred/src/hashing.h"

namespace groupcred::wire {

Writer& Writer::u32(std::uint32_t v) { return raw(u32le(v)); }

Reader::Reader(std::span<const std::uint8_t> input, std::size_t size) : in_(input) {
  if (input.size() < size) {
    fail("not enough bytes (need " + std::to_string(size) + ", got " + std::to_string(input.size()) + ")");
  } else {
    in_ = input.first(size);  // trailing bytes are ignored
  }
}

std::span<const std::uint8_t> Reader::take(std::size_t n) {
  if (!ok()) return {};
  const auto b = in_.subspan(pos_, n);  // the size was checked up front
  pos_ += n;
  return b;
}

void Reader::fail(std::string message) {
  if (ok()) error_ = std::move(message);
}

void Reader::version(std::uint8_t expected) {
  const auto b = take(1);
  if (!b.empty() && b[0] != expected) fail("unknown version byte " + std::to_string(b[0]));
}

std::uint32_t Reader::u32() {
  const auto b = take(4);
  if (b.empty()) return 0;
  // Each byte is widened before shifting, since it would otherwise promote to int, where 0x80 <<
  // 24 does not fit. Bytes 01 02 00 00 give 513.
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

Point Reader::point() {
  // Saved before take moves the position, so an error names the field's start: 33 for a second
  // point after a version byte.
  const auto offset = pos_;
  const auto b = take(Point::kSize);
  if (b.empty()) return Point();
  auto p = Point::decode(b.first<Point::kSize>());
  if (!p) {
    fail("invalid group element at offset " + std::to_string(offset));
    return Point();
  }
  return *p;
}

Scalar Reader::scalar() {
  const auto offset = pos_;
  const auto b = take(Scalar::kSize);
  if (b.empty()) return Scalar();
  auto s = Scalar::from_canonical(b.first<Scalar::kSize>());
  if (!s) {
    fail("non-canonical scalar at offset " + std::to_string(offset));
    return Scalar();
  }
  return *s;
}

}  // namespace groupcred::wire
