// The compact byte serialiser: the one byte form that master
// keys and credential objects take wherever they are stored or sent.
//
// Its rules, which every caller relies on:
// - a fixed-size byte array is written as its raw bytes, with no length or tag;
// - a structure is written as its fields in declaration order, with no names,
//   tags or framing (a type does this in its own `write` / `read`);
// - integers are little-endian at their full width;
// - a variable-length sequence is preceded by its element count as an
//   unsigned 64-bit little-endian number;
// - a reader consumes exactly the bytes the object needs and ignores whatever
//   follows; fewer bytes than needed is an error.
//
// Writer and Reader are plain value types without shared state; use one per
// thread. A Reader keeps the first error it meets and from then on returns
// zero values, so a decoder reads all its fields and checks `ok()` once.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/src/result.h"

namespace zarnu_common::compact {

// Why a reader stopped. The text follows "[E30012] " or "[E32207] " at the
// callers, so it names what was missing and never the caller's context.
struct Error {
  std::string message;
};

class Writer {
 public:
  // A fixed-size array or any run of raw bytes: written as they are.
  void raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  template <std::size_t N>
  void array(const std::array<std::uint8_t, N>& bytes) {
    raw(bytes);
  }

  template <std::integral T>
  void integer(T value) {
    using U = std::make_unsigned_t<T>;
    auto u = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      out_.push_back(static_cast<std::uint8_t>(u & 0xFF));
      if constexpr (sizeof(T) > 1) u = static_cast<U>(u >> 8);
    }
  }
  void u8(std::uint8_t v) { integer(v); }
  void u16(std::uint16_t v) { integer(v); }
  void u32(std::uint32_t v) { integer(v); }
  void u64(std::uint64_t v) { integer(v); }

  // A variable-length byte sequence: u64 count, then the bytes.
  void bytes(std::span<const std::uint8_t> bytes) {
    u64(bytes.size());
    raw(bytes);
  }
  // A variable-length sequence of elements, each written by `write_one`.
  template <typename T, typename F>
  void sequence(std::span<const T> items, F&& write_one) {
    u64(items.size());
    for (const auto& item : items) write_one(*this, item);
  }

  std::size_t size() const { return out_.size(); }
  const std::vector<std::uint8_t>& view() const { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : in_(input) {}

  // The next `n` raw bytes, or an empty span (and the error) when fewer remain.
  std::span<const std::uint8_t> raw(std::size_t n);
  template <std::size_t N>
  std::array<std::uint8_t, N> array() {
    std::array<std::uint8_t, N> a{};
    const auto got = raw(N);
    if (got.size() == N) std::copy(got.begin(), got.end(), a.begin());
    return a;
  }

  template <std::integral T>
  T integer() {
    using U = std::make_unsigned_t<T>;
    const auto got = raw(sizeof(T));
    if (got.size() != sizeof(T)) return T{};
    U u = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) {
      if constexpr (sizeof(T) > 1) u = static_cast<U>(u << 8);
      u = static_cast<U>(u | got[i]);
    }
    return static_cast<T>(u);
  }
  std::uint8_t u8() { return integer<std::uint8_t>(); }
  std::uint16_t u16() { return integer<std::uint16_t>(); }
  std::uint32_t u32() { return integer<std::uint32_t>(); }
  std::uint64_t u64() { return integer<std::uint64_t>(); }

  // A variable-length byte sequence: u64 count, then that many bytes.
  std::vector<std::uint8_t> bytes();
  // A variable-length sequence whose elements `read_one` reads. Every
  // element takes at least one byte, so a count above the bytes left is
  // refused before anything is allocated (zero-width elements are not
  // supported).
  template <typename T, typename F>
  std::vector<T> sequence(F&& read_one) {
    std::vector<T> items;
    const auto count = sequence_count();
    if (!ok()) return items;
    items.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count && ok(); ++i) items.push_back(read_one(*this));
    if (!ok()) items.clear();
    return items;
  }

  // Records a decoder's own refusal (a bad version byte, say); the first
  // error wins.
  void fail(std::string message);

  bool ok() const { return error_.message.empty(); }
  const Error& error() const { return error_; }
  std::size_t consumed() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  std::uint64_t sequence_count();

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  Error error_;
};

// Types that take part define `void write(Writer&) const` and
// `static T read(Reader&)` (reading every field, failing the reader on a
// refusal). These two helpers apply the rules to a whole object.
template <typename T>
concept Compact = requires(const T& t, Writer& w, Reader& r) {
  t.write(w);
  { T::read(r) } -> std::same_as<T>;
};

template <Compact T>
std::vector<std::uint8_t> to_bytes(const T& value) {
  Writer w;
  value.write(w);
  return w.take();
}

// Reads one T from the front of `input`; trailing bytes are ignored.
template <Compact T>
Result<T, Error> from_bytes(std::span<const std::uint8_t> input) {
  Reader r(input);
  T value = T::read(r);
  if (!r.ok()) return Err(r.error());
  return value;
}

}  // namespace zarnu_common::compact
