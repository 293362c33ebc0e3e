#include "groupcred/src/ristretto.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace groupcred {

static_assert(crypto_core_ristretto255_BYTES == Point::kSize);
static_assert(crypto_core_ristretto255_SCALARBYTES == Scalar::kSize);
static_assert(crypto_core_ristretto255_HASHBYTES == 64);
static_assert(crypto_core_ristretto255_NONREDUCEDSCALARBYTES == 64);

std::optional<Point> Point::decode(std::span<const std::uint8_t, kSize> bytes) {
  // libsodium 1.0.18 ignores the top bit of the last byte: P and P with
  // bit 255 set both pass is_valid_point and act as the same point. Only
  // the canonical form (bit clear) is accepted, so that one point has one
  // byte form (uid ciphertexts are stored under a UNIQUE constraint).
  if ((bytes[31] & 0x80) != 0) return std::nullopt;
  if (crypto_core_ristretto255_is_valid_point(bytes.data()) != 1) return std::nullopt;
  // is_valid_point accepts the identity; nothing read from outside may be it.
  if (sodium_is_zero(bytes.data(), bytes.size())) return std::nullopt;
  Point p;
  std::copy(bytes.begin(), bytes.end(), p.bytes_.begin());
  return p;
}

Point Point::from_hash(std::span<const std::uint8_t, 64> hash) {
  Point p;
  crypto_core_ristretto255_from_hash(p.bytes_.data(), hash.data());
  return p;
}

bool Point::is_identity() const { return sodium_is_zero(bytes_.data(), bytes_.size()) == 1; }

Point add(const Point& p, const Point& q) {
  Point r;
  // −1 only for undecodable inputs, which a Point never holds.
  if (crypto_core_ristretto255_add(r.bytes_.data(), p.bytes_.data(), q.bytes_.data()) != 0) std::abort();
  return r;
}

Point sub(const Point& p, const Point& q) {
  Point r;
  if (crypto_core_ristretto255_sub(r.bytes_.data(), p.bytes_.data(), q.bytes_.data()) != 0) std::abort();
  return r;
}

Point neg(const Point& p) { return sub(Point(), p); }

Point mul(const Scalar& s, const Point& p) {
  Point r;
  // −1 means the result is the identity (s ≡ 0 or P the identity); P is
  // always valid, so that is the only meaning left. Write the identity
  // ourselves rather than trust what libsodium left in the buffer.
  if (crypto_scalarmult_ristretto255(r.bytes_.data(), s.bytes().data(), p.bytes_.data()) != 0) {
    r.bytes_.fill(0);
  }
  return r;
}

Scalar::~Scalar() { sodium_memzero(bytes_.data(), bytes_.size()); }

bool is_canonical_scalar(std::span<const std::uint8_t, Scalar::kSize> bytes) {
  // libsodium 1.0.18 exports no canonicity check: reduce s ‖ 0^32 and compare.
  std::array<std::uint8_t, 64> wide{};
  std::copy(bytes.begin(), bytes.end(), wide.begin());
  std::array<std::uint8_t, Scalar::kSize> reduced{};
  crypto_core_ristretto255_scalar_reduce(reduced.data(), wide.data());
  const bool same = sodium_memcmp(reduced.data(), bytes.data(), Scalar::kSize) == 0;
  sodium_memzero(wide.data(), wide.size());
  sodium_memzero(reduced.data(), reduced.size());
  return same;
}

std::optional<Scalar> Scalar::from_canonical(std::span<const std::uint8_t, kSize> bytes) {
  if (!is_canonical_scalar(bytes)) return std::nullopt;
  Scalar s;
  std::copy(bytes.begin(), bytes.end(), s.bytes_.begin());
  return s;
}

Scalar Scalar::reduce(std::span<const std::uint8_t, 64> wide) {
  Scalar s;
  crypto_core_ristretto255_scalar_reduce(s.bytes_.data(), wide.data());
  return s;
}

bool Scalar::is_zero() const { return sodium_is_zero(bytes_.data(), bytes_.size()) == 1; }

bool Scalar::equals(const Scalar& other) const { return sodium_memcmp(bytes_.data(), other.bytes_.data(), kSize) == 0; }

Scalar operator+(const Scalar& a, const Scalar& b) {
  Scalar r;
  crypto_core_ristretto255_scalar_add(r.bytes_.data(), a.bytes_.data(), b.bytes_.data());
  return r;
}

Scalar operator-(const Scalar& a, const Scalar& b) {
  Scalar r;
  crypto_core_ristretto255_scalar_sub(r.bytes_.data(), a.bytes_.data(), b.bytes_.data());
  return r;
}

Scalar operator*(const Scalar& a, const Scalar& b) {
  Scalar r;
  crypto_core_ristretto255_scalar_mul(r.bytes_.data(), a.bytes_.data(), b.bytes_.data());
  return r;
}

Scalar operator-(const Scalar& a) {
  Scalar r;
  crypto_core_ristretto255_scalar_negate(r.bytes_.data(), a.bytes_.data());
  return r;
}

}  // namespace groupcred
