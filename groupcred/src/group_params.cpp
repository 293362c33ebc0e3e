/*
 * Turns master key bytes into the group's secrets, and the public point into its wire form and
 * identifier. Decoding checks the reader's error state once, before an object is built. derive()
 * runs the chain from key to scalars, point, identifier and blob keys.
 */
#include "groupcred/src/group_params.h"

#include <sodium.h>

#include <algorithm>

#include "groupcred/src/generators.h"
#include "groupcred/src/hashing.h"
#include "groupcred/src/labels.h"
#include "groupcred/src/wire.h"

namespace groupcred {

Decoded<GroupMasterKey> GroupMasterKey::deserialize(std::span<const std::uint8_t> bytes) {
  wire::Reader r(bytes, kSize);
  // Held in a Secret so this intermediate copy is wiped on return, on the error path too.
  Secret<kSize> key;
  key.bytes = r.raw<kSize>();
  if (!r.ok()) return r.error();
  return GroupMasterKey(key.bytes);
}

bool GroupMasterKey::operator==(const GroupMasterKey& other) const {
  return sodium_memcmp(key_.data(), other.key_.data(), kSize) == 0;
}

Decoded<GroupPublicParams> GroupPublicParams::deserialize(std::span<const std::uint8_t> bytes) {
  ensure_ready();
  wire::Reader r(bytes, kSize);
  r.version(kVersion);
  const Point a = r.point();
  if (!r.ok()) return r.error();
  return GroupPublicParams(a);
}

Bytes GroupPublicParams::serialize() const { return wire::Writer(kSize).u8(kVersion).point(a_).take(); }

GroupId GroupPublicParams::group_id() const {
  const auto h = h512(labels::kGroupId, {a_.bytes()});
  GroupId id{};
  std::copy_n(h.begin(), id.size(), id.begin());
  return id;
}

GroupSecretParams GroupSecretParams::derive(const GroupMasterKey& master) {
  // Comes before any derivation because the first call also starts libsodium.
  const auto& g = generators();
  GroupSecretParams p;
  p.master_.bytes = master.bytes();
  const auto k = p.master_.span();
  p.a1_ = derive_scalar(k, labels::kGroupA1);
  p.a2_ = derive_scalar(k, labels::kGroupA2);
  p.a_ = add(mul(p.a1_, g.G_a1), mul(p.a2_, g.G_a2));
  // Goes through GroupPublicParams so that a decoded copy of the same point gives the same
  // identifier.
  p.group_id_ = GroupPublicParams(p.a_).group_id();
  p.blob_enc_key_ = prf512(k, labels::kGroupBlobEnc).first<32>();
  p.blob_nonce_key_ = prf512(k, labels::kGroupBlobNonce).first<32>();
  return p;
}

}  // namespace groupcred
