/*
 * Encrypts an ACI into two points and recovers it again. E_A1 = a1·M1(aci) and E_A2 = a2·E_A1 +
 * M2(aci), so decryption subtracts a2·E_A1, reads a candidate ACI from the encoding of the
 * remainder, and accepts it only if both halves recompute to the same bytes. No randomness enters,
 * which lets verify_aci check an ACI by encrypting it again.
 */
#include "groupcred/src/uid_ciphertext.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "groupcred/src/generators.h"
#include "groupcred/src/group_params.h"
#include "groupcred/src/hashing.h"
#include "groupcred/src/labels.h"
#include "groupcred/src/wire.h"

namespace groupcred {

Decoded<UidCiphertext> UidCiphertext::deserialize(std::span<const std::uint8_t> bytes) {
  ensure_ready();
  wire::Reader r(bytes, kSize);
  r.version(kVersion);
  const Point e1 = r.point();
  const Point e2 = r.point();
  if (!r.ok()) return r.error();
  return UidCiphertext(e1, e2);
}

Bytes UidCiphertext::serialize() const { return wire::Writer(kSize).u8(kVersion).point(e_a1_).point(e_a2_).take(); }

namespace uid {

Point m1(const Aci& aci) { return hash_to_point(labels::kUidM1, {aci}); }

Point embed(const Aci& aci) {
  // About a quarter of all candidates decode (mean 3.95 tries); failing 256
  // times in a row has probability about 2^-106.
  for (unsigned ctr = 0; ctr < 256; ++ctr) {
    const std::array<std::uint8_t, 1> ctr_byte{static_cast<std::uint8_t>(ctr)};
    const auto h = h512(labels::kUidM2, {aci, ctr_byte});
    // Layout: byte 0 from the hash, 1–16 the ACI, 17 the counter, 18–31 fourteen more hash bytes.
    // The first counter that decodes wins, so one ACI maps to one point.
    std::array<std::uint8_t, 32> c{};
    c[0] = h[0] & 0xFE;  // keep the encoding "non-negative"
    std::copy(aci.begin(), aci.end(), c.begin() + 1);
    c[17] = ctr_byte[0];
    std::copy_n(h.begin() + 1, 14, c.begin() + 18);
    // Canonical encodings are below 2^255 − 19, so a candidate with the top bit set could not
    // decode.
    c[31] &= 0x7F;
    if (auto p = Point::decode(c)) return *p;
  }
  std::abort();
}

std::optional<Aci> extract(const Point& m2) {
  Aci aci{};
  std::copy_n(m2.bytes().begin() + 1, aci.size(), aci.begin());
  // Any point yields 16 bytes here; only embedding them again shows whether they were an embedded
  // ACI.
  if (embed(aci) == m2) return aci;
  return std::nullopt;
}

}  // namespace uid

UidCiphertext GroupSecretParams::encrypt_aci(const Aci& aci) const {
  ensure_ready();
  const Point e1 = mul(a1_, uid::m1(aci));
  const Point e2 = add(mul(a2_, e1), uid::embed(aci));
  return UidCiphertext(e1, e2);
}

bool GroupSecretParams::verify_aci(const UidCiphertext& ciphertext, const Aci& aci) const {
  const auto mine = encrypt_aci(aci).serialize();
  const auto theirs = ciphertext.serialize();
  return sodium_memcmp(mine.data(), theirs.data(), mine.size()) == 0;
}

std::optional<Aci> GroupSecretParams::decrypt_aci(const UidCiphertext& ciphertext) const {
  ensure_ready();
  const Point m2 = sub(ciphertext.e_a2(), mul(a2_, ciphertext.e_a1()));
  Aci aci{};
  // Under the wrong a2 these bytes are meaningless, so they stay a candidate until both checks
  // below pass.
  std::copy_n(m2.bytes().begin() + 1, aci.size(), aci.begin());
  // Both halves must be this ACI's under this group; compare in constant time.
  const Point e1 = mul(a1_, uid::m1(aci));
  const bool e1_ok = sodium_memcmp(e1.bytes().data(), ciphertext.e_a1().bytes().data(), Point::kSize) == 0;
  const Point expected_m2 = uid::embed(aci);
  const bool m2_ok = sodium_memcmp(expected_m2.bytes().data(), m2.bytes().data(), Point::kSize) == 0;
  if (e1_ok && m2_ok) return aci;
  sodium_memzero(aci.data(), aci.size());
  return std::nullopt;
}

}  // namespace groupcred
