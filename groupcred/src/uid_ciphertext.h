// Deterministic uid ciphertexts: a member's ACI
// encrypted under a group's secret parameters, 0x00 ‖ E_A1 ‖ E_A2, 65 bytes.
// One ACI under one group always gives the same bytes (the keeper's UNIQUE
// member column relies on it); other groups give unrelated bytes. Made and
// opened by GroupSecretParams; the keeper only decodes and stores them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "groupcred/src/ristretto.h"
#include "groupcred/src/types.h"

namespace groupcred {

class UidCiphertext {
 public:
  static constexpr std::size_t kSize = 65;
  static constexpr std::uint8_t kVersion = 0x00;

  UidCiphertext(const Point& e_a1, const Point& e_a2) : e_a1_(e_a1), e_a2_(e_a2) {}

  // At least 65 bytes, version 0x00, two valid non-identity points; bytes
  // after the 65th are ignored. Re-serialising gives the first 65 bytes.
  static Decoded<UidCiphertext> deserialize(std::span<const std::uint8_t> bytes);
  // Always 65 bytes.
  Bytes serialize() const;

  const Point& e_a1() const { return e_a1_; }
  const Point& e_a2() const { return e_a2_; }
  bool operator==(const UidCiphertext&) const = default;

 private:
  Point e_a1_, e_a2_;
};

namespace uid {

// M1(aci) = hash_to_point("uid/M1", aci): makes the ciphertext hiding.
Point m1(const Aci& aci);
// M2(aci): the invertible embedding of the 16 ACI bytes into a point
// (bytes 1..17 of its encoding); not constant time in the ACI, which the
// party encrypting already knows.
Point embed(const Aci& aci);
// The ACI embedded in M2, if M2 is exactly embed() of it.
std::optional<Aci> extract(const Point& m2);

}  // namespace uid
}  // namespace groupcred
