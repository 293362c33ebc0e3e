// Reading and writing this library's fixed-size objects under the compact
// byte serialiser's rules: fields raw in declaration order,
// integers little-endian, no counts (every object has a fixed size), a
// reader that takes exactly the bytes it needs and ignores the rest. The
// library applies the rules itself so that it depends on nothing of Zarnu's.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "groupcred/src/ristretto.h"
#include "groupcred/src/types.h"

namespace groupcred::wire {

class Writer {
 public:
  explicit Writer(std::size_t size) { out_.reserve(size); }
  Writer& u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Writer& u32(std::uint32_t v);
  Writer& raw(std::span<const std::uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  Writer& point(const Point& p) { return raw(p.bytes()); }
  Writer& scalar(const Scalar& s) { return raw(s.bytes()); }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Reads one object of exactly `size` bytes from the front of the input.
// The first failure is kept; later reads return neutral values, so a
// decoder reads every field and checks `ok()` once.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> input, std::size_t size);

  // The version byte at offset 0 must equal `expected`.
  void version(std::uint8_t expected);
  std::uint32_t u32();
  template <std::size_t N>
  std::array<std::uint8_t, N> raw() {
    std::array<std::uint8_t, N> a{};
    if (const auto b = take(N); !b.empty()) std::copy(b.begin(), b.end(), a.begin());
    return a;
  }
  Point point();
  Scalar scalar();

  bool ok() const { return !error_; }
  SerialError error() const { return SerialError{*error_}; }

 private:
  std::span<const std::uint8_t> take(std::size_t n);
  void fail(std::string message);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::optional<std::string> error_;
};

}  // namespace groupcred::wire
