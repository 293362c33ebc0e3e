// Group keys, uid ciphertexts and blobs.
#include <gtest/gtest.h>

#include "groupcred/tests/test_support.h"

namespace groupcred::testing {
namespace {

// The size of the serialised key is pinned, and decoding those bytes must give back an equal key.
TEST(GroupMasterKey, IsItsThirtyTwoBytes) {
  const auto key = pinned_master();
  const auto bytes = key.serialize();
  EXPECT_EQ(bytes.size(), 32u);
  auto back = GroupMasterKey::deserialize(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(*back == key);

  // Decoding reads the first 32 bytes and ignores the rest, so the eight 0xEE bytes added here
  // leave the key unchanged.
  auto longer = bytes;
  longer.resize(40, 0xEE);
  auto first32 = GroupMasterKey::deserialize(longer);
  ASSERT_TRUE(first32.ok());
  EXPECT_TRUE(*first32 == key);

  // One missing byte is refused, and the text names both lengths, so a change to its wording
  // breaks this line. Empty input takes the same refusal path.
  auto shorter = GroupMasterKey::deserialize(std::span(bytes).first(31));
  ASSERT_FALSE(shorter.ok());
  EXPECT_EQ(shorter.error().message, "not enough bytes (need 32, got 31)");
  EXPECT_FALSE(GroupMasterKey::deserialize({}).ok());
}

TEST(GroupParams, MasterKeyReadsBackAndTheIdIsAHashOfThePublicKey) {
  const GroupMasterKey key(fresh());
  const auto gsp = GroupSecretParams::derive(key);
  EXPECT_TRUE(gsp.master_key() == key);
  const auto pub = gsp.public_params();
  // One version byte followed by the 32-byte public key.
  EXPECT_EQ(pub.serialize().size(), 33u);
  EXPECT_EQ(pub.group_id(), gsp.group_id());
  // The id has to survive the trip through bytes: whoever holds just the public parameters must
  // arrive at the same id as the holder of the secret ones.
  auto decoded = GroupPublicParams::deserialize(pub.serialize());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->group_id(), gsp.group_id());  // share_create's check

  // Deterministic in the master key; other keys give other groups.
  EXPECT_EQ(GroupSecretParams::derive(key).group_id(), gsp.group_id());
  EXPECT_NE(GroupSecretParams::derive(GroupMasterKey(fresh())).group_id(), gsp.group_id());
}

TEST(UidCiphertext, DeterministicSixtyFiveBytesPerGroup) {
  // Two unrelated groups. x makes the ciphertext, and y stands for a group whose keys must not
  // open or confirm it.
  const auto x = GroupSecretParams::derive(GroupMasterKey(fresh()));
  const auto y = GroupSecretParams::derive(GroupMasterKey(fresh()));
  const auto aci = fresh_aci();

  // 65 is the version byte plus two 32-byte points, e_a1 and e_a2. No randomness is passed in, so
  // the same uid in the same group gives equal bytes, which can be compared directly.
  const auto once = x.encrypt_aci(aci).serialize();
  EXPECT_EQ(once.size(), 65u);
  EXPECT_EQ(x.encrypt_aci(aci).serialize(), once);
  EXPECT_NE(y.encrypt_aci(aci).serialize(), once);
  EXPECT_NE(x.encrypt_aci(fresh_aci()).serialize(), once);

  auto decoded = UidCiphertext::deserialize(once);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->serialize(), once);  // the keeper stores this re-serialised form
  EXPECT_EQ(x.decrypt_aci(*decoded), aci);
  // A foreign key must give no value instead of a wrong uid, so callers can rely on the empty
  // result to tell the two apart.
  EXPECT_FALSE(y.decrypt_aci(*decoded).has_value());
  EXPECT_TRUE(x.verify_aci(*decoded, aci));
  EXPECT_FALSE(x.verify_aci(*decoded, fresh_aci()));
  EXPECT_FALSE(y.verify_aci(*decoded, aci));

  // Swapped halves are valid points but no ciphertext of this group.
  EXPECT_FALSE(x.decrypt_aci(UidCiphertext(decoded->e_a2(), decoded->e_a1())).has_value());
}

TEST(UidCiphertext, EmbeddingRoundTripsForManyAcis) {
  for (int i = 0; i < 64; ++i) {
    const auto aci = fresh_aci();
    const auto m2 = uid::embed(aci);
    EXPECT_EQ(uid::extract(m2), aci);
    // The 16 uid bytes stand unhashed in the point's encoding at bytes 1 to 16, which is where
    // they can be read back from.
    EXPECT_TRUE(std::equal(aci.begin(), aci.end(), m2.bytes().begin() + 1));
  }
  // m1 is a valid point too, but not an embedding, so extract must return nothing and not whatever
  // 16 bytes lie in that place.
  EXPECT_FALSE(uid::extract(uid::m1(pinned_aci())).has_value());
}

TEST(Blob, Table) {
  const auto share = GroupSecretParams::derive(GroupMasterKey(fresh()));
  const auto other = GroupSecretParams::derive(GroupMasterKey(fresh()));
  const auto invite_key = fresh();

  const auto sealed = share.encrypt_blob(fresh(), invite_key);
  // A blob is 29 bytes longer than its plaintext: 16 for the AEAD tag, 12 for the nonce and one
  // closing byte. Here that is 32 + 29 = 61.
  ASSERT_EQ(sealed.size(), 61u);
  auto opened = share.decrypt_blob(sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, Bytes(invite_key.begin(), invite_key.end()));

  const auto empty = share.encrypt_blob(fresh(), {});
  // With no plaintext just the 29 bytes of overhead remain. Opening it must give a present but
  // empty value, which is not the same as a failure.
  ASSERT_EQ(empty.size(), 29u);
  auto opened_empty = share.decrypt_blob(empty);
  ASSERT_TRUE(opened_empty.has_value());
  EXPECT_TRUE(opened_empty->empty());

  // 28 bytes cannot hold the overhead, so the length has to be checked before the tag and nonce
  // are located.
  EXPECT_FALSE(share.decrypt_blob(std::span(empty).first(28)).has_value());
  EXPECT_FALSE(share.decrypt_blob({}).has_value());
  auto last = sealed;
  // The closing byte of a blob is 0. It lies behind the nonce, and a changed value there must be
  // refused like any other damage.
  last.back() = 1;
  EXPECT_FALSE(share.decrypt_blob(last).has_value());
  EXPECT_FALSE(other.decrypt_blob(sealed).has_value());

  // Two sealings of one plaintext differ; both open. The same randomness
  // and plaintext give the same blob (the synthetic nonce), other plaintext
  // under the same randomness another nonce.
  const auto r = fresh();
  const auto again = share.encrypt_blob(fresh(), invite_key);
  EXPECT_NE(again, sealed);
  EXPECT_TRUE(share.decrypt_blob(again).has_value());
  EXPECT_EQ(share.encrypt_blob(r, invite_key), share.encrypt_blob(r, invite_key));
  const auto n1 = share.encrypt_blob(r, invite_key);
  const auto n2 = share.encrypt_blob(r, fresh());
  // The nonce occupies end − 13 up to end − 1. The closing byte is left out of the comparison
  // because it is the same in both blobs.
  EXPECT_FALSE(std::equal(n1.end() - 13, n1.end() - 1, n2.end() - 13));

  // Swapping in another blob's nonce fails.
  auto swapped = sealed;
  // Both blobs hold the same plaintext under the same key, so the 12 nonce bytes are the sole part
  // that does not match the rest.
  std::copy(again.end() - 13, again.end() - 1, swapped.end() - 13);
  EXPECT_FALSE(share.decrypt_blob(swapped).has_value());

  // A content sealed under invite A does not open under invite B's key.
  const auto invite_a = GroupSecretParams::derive(GroupMasterKey(fresh()));
  const auto invite_b = GroupSecretParams::derive(GroupMasterKey(fresh()));
  const Bytes content(400, 0x5A);
  const auto sealed_content = invite_a.encrypt_blob(fresh(), content);
  EXPECT_EQ(sealed_content.size(), 429u);
  EXPECT_EQ(invite_a.decrypt_blob(sealed_content), content);
  EXPECT_FALSE(invite_b.decrypt_blob(sealed_content).has_value());

  // An opened invite key of 31 bytes is no master key.
  const auto short_key = share.encrypt_blob(fresh(), std::span(invite_key).first(31));
  auto opened_short = share.decrypt_blob(short_key);
  ASSERT_TRUE(opened_short.has_value());
  EXPECT_FALSE(GroupMasterKey::deserialize(*opened_short).ok());
}

}  // namespace
}  // namespace groupcred::testing
