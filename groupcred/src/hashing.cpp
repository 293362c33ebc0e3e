/*
 * Frames each part with its length, then feeds SHA-512 for public input or HMAC-SHA-512 for
 * secrets; the 64-byte results become points or scalars. The label is framed first, so equal parts
 * under different labels give different hash inputs.
 */
#include "groupcred/src/hashing.h"

namespace groupcred {

std::array<std::uint8_t, 4> u32le(std::uint32_t x) {
  return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x >> 16),
          static_cast<std::uint8_t>(x >> 24)};
}

// The two bytes "ab" go in as 02 00 00 00 61 62.
Sha512& Sha512::framed(Part p) {
  const auto len = u32le(static_cast<std::uint32_t>(p.size()));
  crypto_hash_sha512_update(&st_, len.data(), len.size());
  crypto_hash_sha512_update(&st_, p.data(), p.size());
  return *this;
}

std::array<std::uint8_t, 64> Sha512::finish() const {
  // Finalising alters the state, so a copy is finished and more parts can still be added to this
  // object.
  auto st = st_;
  std::array<std::uint8_t, 64> out{};
  crypto_hash_sha512_final(&st, out.data());
  return out;
}

std::array<std::uint8_t, 64> h512(std::string_view label, Parts parts) {
  Sha512 h;
  h.framed(as_part(label));
  for (auto p : parts) h.framed(p);
  return h.finish();
}

Secret<64> prf512(std::span<const std::uint8_t, 32> key, std::string_view label, Parts parts) {
  crypto_auth_hmacsha512_state st;
  crypto_auth_hmacsha512_init(&st, key.data(), key.size());
  auto framed = [&st](Part p) {
    const auto len = u32le(static_cast<std::uint32_t>(p.size()));
    crypto_auth_hmacsha512_update(&st, len.data(), len.size());
    crypto_auth_hmacsha512_update(&st, p.data(), p.size());
  };
  framed(as_part(label));
  for (auto p : parts) framed(p);
  Secret<64> out;
  crypto_auth_hmacsha512_final(&st, out.data());
  // The state is derived from the key, and unlike Secret it does not wipe itself.
  sodium_memzero(&st, sizeof st);
  return out;
}

Point hash_to_point(std::string_view label, Parts parts) { return Point::from_hash(h512(label, parts)); }

Scalar derive_scalar(std::span<const std::uint8_t, 32> key, std::string_view label, Part extra) {
  // Not constant time in the retry, which never happens in practice
  // (probability about 2^-252 per try).
  for (std::uint32_t ctr = 0;; ++ctr) {
    const auto c = u32le(ctr);
    // extra is framed even when empty, so the first try without it hashes the label, an empty part
    // and the counter 00 00 00 00.
    const auto wide = prf512(key, label, {extra, c});
    auto s = Scalar::reduce(wide.span());
    if (!s.is_zero()) return s;
  }
}

Point derive_point(std::span<const std::uint8_t, 32> key, std::string_view label) {
  return Point::from_hash(prf512(key, label).span());
}

}  // namespace groupcred
