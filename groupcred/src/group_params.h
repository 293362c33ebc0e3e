// Group keys: a 32-byte group master key K (a
// share's or an invite's) → group secret parameters → group public
// parameters 0x00 ‖ A (33 bytes) → group identifier GID(A), the share id.
//
// The identifier is a hash of the group's public key A and is computed,
// never read: a presentation made for one share cannot be shown under
// another share's id, because the id and the key it proves knowledge of
// cannot be mixed.
//
// All types are values; their operations are pure and callable from any
// thread. Secret material wipes itself when an object goes away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "groupcred/src/ristretto.h"
#include "groupcred/src/secret.h"
#include "groupcred/src/types.h"
#include "groupcred/src/uid_ciphertext.h"

namespace groupcred {

// 32 random bytes used unchanged; its byte form is exactly those bytes.
class GroupMasterKey {
 public:
  static constexpr std::size_t kSize = 32;

  explicit GroupMasterKey(const std::array<std::uint8_t, kSize>& bytes) { key_.bytes = bytes; }

  // The first 32 bytes; fewer is an error, more are ignored.
  static Decoded<GroupMasterKey> deserialize(std::span<const std::uint8_t> bytes);
  Bytes serialize() const { return {key_.bytes.begin(), key_.bytes.end()}; }
  const std::array<std::uint8_t, kSize>& bytes() const { return key_.bytes; }
  // Constant time.
  bool operator==(const GroupMasterKey& other) const;

 private:
  Secret<kSize> key_;
};

class GroupPublicParams {
 public:
  static constexpr std::size_t kSize = 33;
  static constexpr std::uint8_t kVersion = 0x00;

  explicit GroupPublicParams(const Point& a) : a_(a) {}

  // At least 33 bytes, version 0x00, A a valid non-identity point; bytes
  // after the 33rd are ignored.
  static Decoded<GroupPublicParams> deserialize(std::span<const std::uint8_t> bytes);
  // 0x00 ‖ A, always 33 bytes.
  Bytes serialize() const;

  // GID(A) = H512("group/id", A)[0..32): the share id.
  GroupId group_id() const;
  // A = a1·G_a1 + a2·G_a2, the group's public key.
  const Point& public_key() const { return a_; }
  bool operator==(const GroupPublicParams&) const = default;

 private:
  Point a_;
};

class GroupSecretParams {
 public:
  // Blob output = ciphertext ‖ 16-byte tag ‖ 12-byte nonce ‖ 0x00.
  static constexpr std::size_t kBlobOverhead = 29;

  static GroupSecretParams derive(const GroupMasterKey& master);

  // K itself (pass_accept hands it to the newcomer in the Verdict).
  GroupMasterKey master_key() const { return GroupMasterKey(master_.bytes); }
  const GroupId& group_id() const { return group_id_; }
  GroupPublicParams public_params() const { return GroupPublicParams(a_); }

  // Deterministic: the same ACI always gives the same 65 bytes.
  UidCiphertext encrypt_aci(const Aci& aci) const;
  // Re-encrypts and compares in constant time.
  bool verify_aci(const UidCiphertext& ciphertext, const Aci& aci) const;
  // The ACI, or nothing when the ciphertext was not made under this group.
  std::optional<Aci> decrypt_aci(const UidCiphertext& ciphertext) const;

  // ChaCha20-Poly1305-IETF with a synthetic nonce (PRF of the randomness and
  // the plaintext): |plaintext| + 29 bytes. Two sealings with fresh
  // randomness differ; both open.
  Bytes encrypt_blob(const Randomness& randomness, std::span<const std::uint8_t> plaintext) const;
  // The plaintext, or nothing for any failure (too short, a reserved byte
  // other than 0, another group's key, any change): callers answer one
  // "verification failure" and never say which.
  std::optional<Bytes> decrypt_blob(std::span<const std::uint8_t> sealed) const;

  // The group's secrets, for the presentation and for tests.
  const Scalar& a1() const { return a1_; }
  const Scalar& a2() const { return a2_; }
  const Secret<32>& blob_enc_key() const { return blob_enc_key_; }
  const Secret<32>& blob_nonce_key() const { return blob_nonce_key_; }

 private:
  GroupSecretParams() = default;

  Secret<32> master_;
  GroupId group_id_{};
  Secret<32> blob_enc_key_;
  Secret<32> blob_nonce_key_;
  Scalar a1_, a2_;
  Point a_;
};

}  // namespace groupcred
