// Hashing and derivations. Every hash input is
// a sequence of length-framed parts, enc(x) = u32le(len(x)) ‖ x, so no two
// inputs collide by shifting bytes between parts. HMAC-SHA-512 keyed with
// 32 bytes wherever a secret goes in; plain SHA-512 for public inputs only.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "common/src/byte_view.h"
#include "groupcred/src/ristretto.h"
#include "groupcred/src/secret.h"

namespace groupcred {

using Part = std::span<const std::uint8_t>;
using Parts = std::initializer_list<Part>;

inline Part as_part(std::string_view s) { return zarnu_common::as_bytes(s); }
std::array<std::uint8_t, 4> u32le(std::uint32_t x);

// Incremental SHA-512 over framed parts and raw bytes; copyable, so one
// prefix can end in several hashes (the Fiat–Shamir transcript does).
class Sha512 {
 public:
  Sha512() { crypto_hash_sha512_init(&st_); }
  Sha512& framed(Part p);
  Sha512& raw(Part p) {
    crypto_hash_sha512_update(&st_, p.data(), p.size());
    return *this;
  }
  std::array<std::uint8_t, 64> finish() const;

 private:
  crypto_hash_sha512_state st_;
};

// SHA-512(enc(label) ‖ enc(p1) ‖ … ‖ enc(pk)).
std::array<std::uint8_t, 64> h512(std::string_view label, Parts parts = {});
// HMAC-SHA-512(key, enc(label) ‖ enc(p1) ‖ …), key of 32 bytes.
Secret<64> prf512(std::span<const std::uint8_t, 32> key, std::string_view label, Parts parts = {});

// from_hash(H512(label, parts)).
Point hash_to_point(std::string_view label, Parts parts);
// The first non-zero reduce64(PRF512(key, label, extra, u32le(ctr))), ctr = 0, 1, …
Scalar derive_scalar(std::span<const std::uint8_t, 32> key, std::string_view label, Part extra = {});
// from_hash(PRF512(key, label)).
Point derive_point(std::span<const std::uint8_t, 32> key, std::string_view label);

}  // namespace groupcred
