/*
 * Checks the byte and text forms of keys and ids: a value is generated, serialized, read back and
 * compared, and then the same readers get input of a wrong length or alphabet. The exact error
 * texts are compared as well, so rewording a message breaks these tests. The cases work in memory,
 * without a daemon or a network, and share no fixture, so their order does not matter.
 */
#include "protocol/src/types/keys.h"

#include <gtest/gtest.h>

#include "libp2p/src/base58.h"
#include "libp2p/src/keys.h"
#include "protocol/src/client/helper/helper.h"
#include "protocol/src/helper/helper.h"

namespace zarnu_protocol::testing {
namespace {

using types::InviteMasterKey;
using types::ShareMasterKey;

TEST(KeysTest, MasterKeysAreTheir32BytesInEveryForm) {
  const auto key = ShareMasterKey::generate();
  const auto bytes = key.serialize();
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), key.bytes().begin()));
  auto back = ShareMasterKey::deserialize(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(*back == key);

  // Reading takes the first 32 bytes and ignores what follows: 40 bytes whose last 8 are 0xEE give
  // the same key. The other key type reads them too, since neither form carries a type of its own.
  auto longer = bytes;
  longer.resize(40, 0xEE);
  auto first32 = InviteMasterKey::deserialize(longer);
  ASSERT_TRUE(first32.ok());
  EXPECT_EQ(first32->bytes(), key.bytes());

  auto shorter = ShareMasterKey::deserialize(std::span(bytes).first(31));
  ASSERT_FALSE(shorter.ok());
  EXPECT_EQ(shorter.error().message, "not enough bytes (need 32, got 31)");
  EXPECT_FALSE(ShareMasterKey::generate() == key);
  // The group's parameters are derived from the key alone.
  EXPECT_EQ(key.derive_params().group_id(), back->derive_params().group_id());
}

TEST(KeysTest, CredentialObjectsKeepTheLibraryForms) {
  const auto group = ShareMasterKey::generate().derive_params();
  const groupcred::Aci aci{1, 2, 3};
  const types::UidCiphertext uid(group.encrypt_aci(aci));
  const auto uid_bytes = uid.serialize();
  EXPECT_EQ(uid_bytes.size(), 65u);
  auto uid_back = types::UidCiphertext::deserialize(uid_bytes);
  ASSERT_TRUE(uid_back.ok());
  EXPECT_EQ(uid_back->serialize(), uid_bytes);

  const auto server = groupcred::ServerSecretParams::generate(helper::randomness_bytes());
  const auto published = server.public_params().serialize();
  auto keeper = types::KeeperPublic::deserialize(published);
  ASSERT_TRUE(keeper.ok());
  EXPECT_EQ(keeper->serialize(), published);
  // The error counts the whole form, 65 bytes, against the 10 that were given.
  auto cut = types::KeeperPublic::deserialize(std::span(published).first(10));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message, "not enough bytes (need 65, got 10)");
}

TEST(KeysTest, Base58Ids) {
  std::array<std::uint8_t, 32> value{};
  // The bytes run 1, 8, 15 up to 31 * 7 + 1 = 218, so none is zero. Leading zeros have their own
  // case below, as Base58 writes each of them as a '1'.
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::vector<std::uint8_t> b31(31, 5), b33(33, 5);
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  // A bad character wins over a bad length: 500 'z' alone are a conversion error, but with an 'l'
  // behind them the answer names byte 500. Positions count bytes from 0.
  const Case cases[] = {
      {libp2p::base58::encode(value), ""},
      {std::string(32, '1'), ""},  // 32 zero bytes
      {libp2p::base58::encode(b31), "[E30002] data conversion error"},
      {libp2p::base58::encode(b33), "[E30002] data conversion error"},
      {"", "[E30002] data conversion error"},
      {"abc0def", "[E30003] provided string contained invalid character '0' at byte 3"},
      {"zzOzz", "[E30003] provided string contained invalid character 'O' at byte 2"},
      {"I", "[E30003] provided string contained invalid character 'I' at byte 0"},
      {"ab\xc3\xa9", "[E30003] provided string contained non-ascii character starting at byte 2"},
      {std::string(500, 'z'), "[E30002] data conversion error"},
      {std::string(500, 'z') + "l", "[E30003] provided string contained invalid character 'l' at byte 500"},
      {std::string(70, 'z') + "\xff", "[E30003] provided string contained non-ascii character starting at byte 70"},
  };
  for (const auto& k : cases) {
    auto got = client::helper::base58_to_bytes(k.text);
    if (k.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a good result.
      ASSERT_TRUE(got.ok()) << k.text << ": " << got.error().text();
      EXPECT_EQ(libp2p::base58::encode(*got), k.text);
    } else {
      ASSERT_FALSE(got.ok()) << k.text;
      EXPECT_EQ(got.error().text(), k.error) << k.text;
    }
  }
}

TEST(KeysTest, MemberSecretsAndTheirAci) {
  const auto secret = client::helper::generate_secret();
  EXPECT_NE(secret, client::helper::generate_secret());
  const auto aci = client::helper::aci_from_secret(secret);
  EXPECT_EQ(aci, client::helper::aci_from_secret(secret));
  // The aci is the Ed25519 public key of the secret taken as a seed, so the secret alone is enough
  // to compute it again.
  const auto key = libp2p::Ed25519PrivateKey::from_seed(secret);
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(std::equal(aci.begin(), aci.end(), key->public_bytes().begin()));
}

TEST(KeysTest, TimeAndRedemptionDay) {
  EXPECT_EQ(helper::redemption_day_at(0), 0u);
  EXPECT_EQ(helper::redemption_day_at(86400), 1u);          // 1970-01-02 00:00:00
  EXPECT_EQ(helper::redemption_day_at(2 * 86400 - 1), 1u);  // 23:59:59 of that day
  // 2^62 seconds are about 5.3e13 days, more than 32 bits hold: the day stops at the largest value
  // and does not wrap.
  EXPECT_EQ(helper::redemption_day_at(std::uint64_t{1} << 62), 0xFFFFFFFFu);
  // Today, even when the day changes during the test.
  const auto before = helper::redemption_day_at(helper::now_seconds());
  const auto today = helper::redemption_day();
  const auto after = helper::redemption_day_at(helper::now_seconds());
  EXPECT_TRUE(today == before || today == after) << today;
  EXPECT_NE(helper::randomness_bytes(), helper::randomness_bytes());
}

}  // namespace
}  // namespace zarnu_protocol::testing
