// Plain value types shared by the whole library, and the decoders' result.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace groupcred {

using Bytes = std::vector<std::uint8_t>;
// A member's identifier: 16 bytes, taken as an ACI-kind service id.
using Aci = std::array<std::uint8_t, 16>;
// The one 32-byte random input of every randomised operation. The library
// never draws randomness itself: the caller passes fresh bytes from its
// secure generator, which also makes every operation reproducible in tests.
using Randomness = std::array<std::uint8_t, 32>;
// The group identifier (share id): GID(A) = H512("group/id", A)[0..32).
using GroupId = std::array<std::uint8_t, 32>;

// Why a decoder refused its input. The texts are this library's:
// "not enough bytes (need N, got M)", "unknown version byte V",
// "invalid group element at offset K", "non-canonical scalar at offset K".
// Callers prefix them with their own code ("[E30012] ", "[E32207] ").
struct SerialError {
  std::string message;
};

// A decoded object or the decoder's error.
template <typename T>
class [[nodiscard]] Decoded {
 public:
  Decoded(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Decoded(SerialError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  const SerialError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, SerialError> v_;
};

}  // namespace groupcred
