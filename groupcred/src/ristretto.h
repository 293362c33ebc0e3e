// The only way this library touches the ristretto255 group (libsodium
// 1.0.18). Every wrapper exists because of a pitfall of the raw API:
// - `Point` values are always valid encodings; the only way in from outside
//   is `Point::decode`, which also refuses the identity and encodings with
//   bit 255 set (which libsodium 1.0.18 silently accepts);
// - `Scalar` values are always reduced (< ℓ); the only ways in are
//   `Scalar::from_canonical` (refusing s ≥ ℓ) and `Scalar::reduce` of 64
//   uniform bytes. A Scalar wipes itself on destruction;
// - `mul` maps libsodium's −1 for an identity result to the identity, never
//   to an error the caller might ignore.
// Everything here is a pure function, callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace groupcred {

class Scalar;

class Point {
 public:
  static constexpr std::size_t kSize = 32;

  // The identity (32 zero bytes). Never produced by `decode`.
  Point() = default;

  // A point read from outside: a canonical encoding that is not the identity.
  static std::optional<Point> decode(std::span<const std::uint8_t, kSize> bytes);
  // crypto_core_ristretto255_from_hash of 64 uniform bytes.
  static Point from_hash(std::span<const std::uint8_t, 64> hash);

  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }
  bool is_identity() const;
  bool operator==(const Point& other) const { return bytes_ == other.bytes_; }

 private:
  friend Point add(const Point&, const Point&);
  friend Point sub(const Point&, const Point&);
  friend Point mul(const Scalar&, const Point&);
  std::array<std::uint8_t, kSize> bytes_{};
};

class Scalar {
 public:
  static constexpr std::size_t kSize = 32;

  // Zero.
  Scalar() = default;
  Scalar(const Scalar&) = default;
  Scalar& operator=(const Scalar&) = default;
  ~Scalar();

  // A scalar read from outside: its 32 little-endian bytes must be < ℓ.
  static std::optional<Scalar> from_canonical(std::span<const std::uint8_t, kSize> bytes);
  // Reduction of 64 uniform bytes (never of a 32-byte hash).
  static Scalar reduce(std::span<const std::uint8_t, 64> wide);

  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }
  bool is_zero() const;
  // Constant-time equality.
  bool equals(const Scalar& other) const;

 private:
  friend Scalar operator+(const Scalar&, const Scalar&);
  friend Scalar operator-(const Scalar&, const Scalar&);
  friend Scalar operator*(const Scalar&, const Scalar&);
  friend Scalar operator-(const Scalar&);
  std::array<std::uint8_t, kSize> bytes_{};
};

// True iff the 32 bytes are a scalar < ℓ (reduce(s ‖ 0^32) == s).
bool is_canonical_scalar(std::span<const std::uint8_t, Scalar::kSize> bytes);

Point add(const Point& p, const Point& q);
Point sub(const Point& p, const Point& q);
Point neg(const Point& p);
// s·P, constant time; the identity when s ≡ 0 or P is the identity.
Point mul(const Scalar& s, const Point& p);

Scalar operator+(const Scalar& a, const Scalar& b);
Scalar operator-(const Scalar& a, const Scalar& b);
Scalar operator*(const Scalar& a, const Scalar& b);
Scalar operator-(const Scalar& a);

}  // namespace groupcred
