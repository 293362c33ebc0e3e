// The group cipher layer on its own: the OpenSSL provider against published
// vectors, the library's chain limits as this system runs it, and the
// record checks that stand in for what the library does not refuse.
#include "protocol/src/client/sender_keys/cipher.h"

#include <gtest/gtest.h>
#include <signal/signal_protocol.h>

#include <algorithm>
#include <string_view>

#include "protocol/src/client/sender_keys/crypto_provider.h"
#include "protocol/src/client/sender_keys/signal_handles.h"
#include "protocol/tests/test_util.h"

namespace zarnu_protocol::client::sender_keys {
namespace {

using zarnu_protocol::testing::H;
using zarnu_protocol::testing::hex;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

const signal_crypto_provider& P() { return openssl_crypto_provider(); }

TEST(CryptoProvider, HmacSha256MatchesRfc4231) {
  void* ctx = nullptr;
  const auto key = B("Jefe");
  ASSERT_EQ(P().hmac_sha256_init_func(&ctx, key.data(), key.size(), nullptr), 0);
  const auto data = B("what do ya want for nothing?");
  // In two pieces, as the library feeds it.
  ASSERT_EQ(P().hmac_sha256_update_func(ctx, data.data(), 10, nullptr), 0);
  ASSERT_EQ(P().hmac_sha256_update_func(ctx, data.data() + 10, data.size() - 10, nullptr), 0);
  signal_buffer* raw = nullptr;
  ASSERT_EQ(P().hmac_sha256_final_func(ctx, &raw, nullptr), 0);
  Buffer mac(raw);
  P().hmac_sha256_cleanup_func(ctx, nullptr);
  EXPECT_EQ(hex({signal_buffer_data(mac.get()), signal_buffer_len(mac.get())}),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(CryptoProvider, Sha512MatchesFips180AndIsReusableAfterFinal) {
  void* ctx = nullptr;
  ASSERT_EQ(P().sha512_digest_init_func(&ctx, nullptr), 0);
  const auto abc = B("abc");
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(P().sha512_digest_update_func(ctx, abc.data(), abc.size(), nullptr), 0);
    signal_buffer* raw = nullptr;
    ASSERT_EQ(P().sha512_digest_final_func(ctx, &raw, nullptr), 0);
    Buffer digest(raw);
    EXPECT_EQ(hex({signal_buffer_data(digest.get()), signal_buffer_len(digest.get())}),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f")
        << "round " << round;
  }
  P().sha512_digest_cleanup_func(ctx, nullptr);
}

Bytes run_aes(bool encrypt, int cipher, const Bytes& key, const Bytes& iv, const Bytes& input, int* rc) {
  signal_buffer* raw = nullptr;
  auto* fn = encrypt ? P().encrypt_func : P().decrypt_func;
  *rc = fn(&raw, cipher, key.data(), key.size(), iv.data(), iv.size(), input.data(), input.size(), nullptr);
  if (*rc != 0) return {};
  Buffer out(raw);
  return Bytes(signal_buffer_data(out.get()), signal_buffer_data(out.get()) + signal_buffer_len(out.get()));
}

TEST(CryptoProvider, AesMatchesSp800_38aAndRoundTrips) {
  const auto key = H("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto plaintext = H("6bc1bee22e409f96e93d7e117393172a");
  struct Case {
    const char* name;
    int cipher;
    Bytes iv;
    std::string first_block;
    std::size_t length;
  } cases[] = {
      // PKCS#5 adds a whole block of padding to a whole block.
      {"CBC", SG_CIPHER_AES_CBC_PKCS5, H("000102030405060708090a0b0c0d0e0f"), "f58c4c04d6e5f1ba779eabfb5f7bfbd6", 32},
      {"CTR", SG_CIPHER_AES_CTR_NOPADDING, H("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), "601ec313775789a5b7a7f504bbf3d228",
       16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int rc = 0;
    auto ciphertext = run_aes(true, c.cipher, key, c.iv, plaintext, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(ciphertext.size(), c.length);
    EXPECT_EQ(hex({ciphertext.data(), 16}), c.first_block);
    EXPECT_EQ(run_aes(false, c.cipher, key, c.iv, ciphertext, &rc), plaintext);
    EXPECT_EQ(rc, 0);
  }
}

TEST(CryptoProvider, AesRefusesWhatItCannotDo) {
  const auto key = Bytes(32, 1);
  const auto iv = Bytes(16, 2);
  int rc = 0;
  // Bad padding after decryption: the last block of a stranger's bytes.
  run_aes(false, SG_CIPHER_AES_CBC_PKCS5, key, iv, Bytes(32, 3), &rc);
  EXPECT_LT(rc, 0);
  run_aes(false, SG_CIPHER_AES_CBC_PKCS5, key, iv, Bytes(17, 3), &rc);
  EXPECT_LT(rc, 0) << "not a whole number of blocks";
  run_aes(true, SG_CIPHER_AES_CBC_PKCS5, Bytes(20, 1), iv, Bytes(16, 3), &rc);
  EXPECT_LT(rc, 0) << "20-byte key";
  run_aes(true, SG_CIPHER_AES_CBC_PKCS5, key, Bytes(8, 2), Bytes(16, 3), &rc);
  EXPECT_LT(rc, 0) << "8-byte IV";
  run_aes(true, 99, key, iv, Bytes(16, 3), &rc);
  EXPECT_LT(rc, 0) << "unknown mode";
}

// One sender's chain and one receiving copy of it.
struct Chain {
  SenderAddress address{"3f0e6f1c-7a51-4b1e-9c39-5b2f8c9d0e11", 1};
  Bytes distr_id = Bytes(16, 7);
  SenderKey mine;
  SenderKey theirs;
  Bytes distribution;

  Chain() {
    auto message = create_distribution_message(address, distr_id, mine);
    EXPECT_TRUE(message.ok()) << message.error().message;
    distribution = message.ok() ? *message : Bytes{};
    auto processed = process_distribution_message(address, distribution, theirs);
    EXPECT_TRUE(processed.ok()) << processed.error().message;
  }

  Bytes encrypt(std::string_view text) {
    auto ciphertext = group_encrypt(address, distr_id, B(text), mine);
    EXPECT_TRUE(ciphertext.ok()) << ciphertext.error().message;
    return ciphertext.ok() ? *ciphertext : Bytes{};
  }
};

TEST(GroupCipher, ReceivingChainStepsAtMost25000Ahead) {
  Chain chain;
  std::vector<Bytes> sent;
  for (int i = 0; i <= 25001; ++i) sent.push_back(chain.encrypt("m" + std::to_string(i)));
  const SenderKey fresh = chain.theirs;

  // A forged message far ahead moves nothing: the sender's own still open.
  Bytes forged = sent[25000];
  forged.back() ^= 1;
  ASSERT_FALSE(group_decrypt(chain.address, forged, chain.theirs).ok());
  EXPECT_EQ(chain.theirs.record(), fresh.record());

  SenderKey beyond = fresh;
  auto too_far = group_decrypt(chain.address, sent[25001], beyond);
  ASSERT_FALSE(too_far.ok());
  EXPECT_EQ(too_far.error().message, "invalid message: over 25000 messages into the future");
  EXPECT_EQ(beyond.record(), fresh.record());

  for (int at : {2000, 2001, 25000}) {
    SCOPED_TRACE(at);
    SenderKey store = fresh;
    auto ahead = group_decrypt(chain.address, sent[at], store);
    ASSERT_TRUE(ahead.ok()) << ahead.error().message;
    EXPECT_EQ(*ahead, B("m" + std::to_string(at)));
    // The keys of the last 2,000 skipped are kept; the chain goes on.
    auto skipped = group_decrypt(chain.address, sent[at - 1], store);
    ASSERT_TRUE(skipped.ok()) << skipped.error().message;
    auto next = group_decrypt(chain.address, sent[at + 1], store);
    ASSERT_TRUE(next.ok()) << next.error().message;
    if (at > 2000) {
      auto lost = group_decrypt(chain.address, sent[at - 2001], store);
      ASSERT_FALSE(lost.ok());
      EXPECT_TRUE(is_used_iteration(lost.error()));
    }
  }
}

TEST(GroupCipher, KeysOfAtMost2000SkippedMessagesAreKept) {
  Chain chain;
  std::vector<Bytes> sent;
  for (int i = 0; i <= 2500; ++i) sent.push_back(chain.encrypt("m" + std::to_string(i)));
  // 1,999 keys kept, then 500 more: the 499 oldest go.
  ASSERT_TRUE(group_decrypt(chain.address, sent[1999], chain.theirs).ok());
  ASSERT_TRUE(group_decrypt(chain.address, sent[2500], chain.theirs).ok());
  for (int i : {0, 498}) {
    auto lost = group_decrypt(chain.address, sent[i], chain.theirs);
    ASSERT_FALSE(lost.ok()) << i;
    EXPECT_EQ(lost.error().code, SG_ERR_DUPLICATE_MESSAGE) << i;
  }
  for (int i : {499, 1998, 2000, 2499}) {
    auto kept = group_decrypt(chain.address, sent[i], chain.theirs);
    ASSERT_TRUE(kept.ok()) << i << ": " << kept.error().message;
    EXPECT_EQ(*kept, B("m" + std::to_string(i)));
  }
}

TEST(GroupCipher, EmptyPlaintextAndWrongStoresAreHandled) {
  Chain chain;
  auto empty = group_decrypt(chain.address, chain.encrypt(""), chain.theirs);
  ASSERT_TRUE(empty.ok()) << empty.error().message;
  EXPECT_TRUE(empty->empty());

  SenderKey nothing;
  auto no_record = group_decrypt(chain.address, chain.encrypt("x"), nothing);
  ASSERT_FALSE(no_record.ok());
  EXPECT_EQ(no_record.error().code, SG_ERR_NO_SESSION);
  EXPECT_FALSE(group_encrypt(chain.address, chain.distr_id, B("x"), nothing).ok());
  EXPECT_FALSE(group_encrypt(chain.address, chain.distr_id, B("x"), chain.theirs).ok())
      << "a receiving copy cannot sign";

  auto garbage = group_decrypt(chain.address, B("garbage"), chain.theirs);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().message.rfind("malformed sender-key message: ", 0), 0u) << garbage.error().message;
}

// What each refusal of a decryption reads like (the start of it: the
// library names a random chain id).
TEST(GroupCipher, DecryptionRefusalsAreNamed) {
  Chain chain;
  Chain other;
  const Bytes first = chain.encrypt("first");
  ASSERT_TRUE(group_decrypt(chain.address, first, chain.theirs).ok());
  Bytes forged = chain.encrypt("second");
  forged[forged.size() - 1] ^= 0x01;
  const struct {
    const char* name;
    Bytes ciphertext;
    std::string message;
  } cases[] = {
      {"another chain", other.encrypt("x"), "invalid message: No keys for: "},
      {"bad signature", forged, "invalid message: Invalid signature!"},
      {"used iteration", first, "duplicate message: Received message with old counter: 1, 0"},
      {"too short", B("\x33\x08"), "malformed sender-key message: invalid argument"},
      {"unknown version", Bytes(80, 0x77),
       "malformed sender-key message: unsupported message version: Unknown version: 7"},
  };
  for (const auto& c : cases) {
    auto opened = group_decrypt(chain.address, c.ciphertext, chain.theirs);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error().message.substr(0, c.message.size()), c.message) << c.name;
  }
}

TEST(GroupCipher, MessagesCarryNoDistributionId) {
  // The id names the chain locally only: a receiving copy opens what its
  // owner encrypted under any id.
  Chain chain;
  auto other_id = group_encrypt(chain.address, Bytes(16, 9), B("same chain"), chain.mine);
  ASSERT_TRUE(other_id.ok());
  auto opened = group_decrypt(chain.address, *other_id, chain.theirs);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(*opened, B("same chain"));
}

TEST(GroupCipher, DistributionMessagesAreChecked) {
  Chain chain;
  // The real message's public signing key (tag 4, 33 bytes) beside a chain
  // key of 3 bytes, which the library would take.
  const Bytes key_tag = {0x22, 0x21, 0x05};
  auto at = std::search(chain.distribution.begin(), chain.distribution.end(), key_tag.begin(), key_tag.end());
  ASSERT_NE(at, chain.distribution.end());
  Bytes short_chain_key = {0x33, 0x08, 0x01, 0x10, 0x00, 0x1a, 0x03, 1, 2, 3};
  short_chain_key.insert(short_chain_key.end(), at, at + 2 + 33);
  ASSERT_TRUE(check_distribution_message(chain.distribution).ok());

  SenderKey fresh;
  const struct {
    const char* name;
    Bytes message;
    std::string error;
  } cases[] = {
      {"empty", {}, "malformed distribution message: "},
      {"text", B("not a distribution"), "malformed distribution message: "},
      {"a sender-key message", chain.encrypt("x"), "malformed distribution message: "},
      {"short chain key", short_chain_key, "distribution message holds no valid chain key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_distribution_message(c.message);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message.substr(0, c.error.size()), c.error);
    EXPECT_FALSE(process_distribution_message(chain.address, c.message, fresh).ok());
    EXPECT_FALSE(fresh.record().has_value()) << "nothing saved";
  }
}

// Records the library reads without complaint but that hold no usable
// chain, and records it refuses itself.
TEST(RecordCheck, RefusesDamagedRecords) {
  Chain chain;
  const Bytes sending = *chain.mine.record();
  const Bytes receiving = *chain.theirs.record();
  ASSERT_TRUE(check_record(sending, RecordKind::Sending).ok());
  ASSERT_TRUE(check_record(sending, RecordKind::Receiving).ok());
  ASSERT_TRUE(check_record(receiving, RecordKind::Receiving).ok());

  // The private signing key is the last field of the sending record; one
  // bit in its middle is another key.
  Bytes wrong_private = sending;
  wrong_private[wrong_private.size() - 10] ^= 0x01;
  const struct {
    const char* name;
    Bytes record;
    RecordKind kind;
    std::string message;
  } cases[] = {
      {"empty", {}, RecordKind::Receiving, "record holds no chain"},
      {"not protobuf", B("\xff\xff\xff"), RecordKind::Receiving, "malformed sender-key record: malformed protobuf"},
      {"truncated", Bytes(sending.begin(), sending.end() - 5), RecordKind::Sending,
       "malformed sender-key record: malformed protobuf"},
      {"state without chain key",
       {0x0a, 0x02, 0x08, 0x01},
       RecordKind::Receiving,
       "malformed sender-key record: malformed protobuf"},
      {"receiving copy used to send", receiving, RecordKind::Sending, "record holds no private signing key"},
      {"private key of another pair", wrong_private, RecordKind::Sending, "record's signing keys do not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_record(c.record, c.kind);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message, c.message);
  }
}

TEST(RecordCheck, ChainKeyOfWrongLengthIsRefused) {
  // A receiving record built by hand: one state {id 1, chain key
  // {iteration 0, seed of 3 bytes}, signing key {public}}; the library
  // reads it and would derive message keys from the short seed.
  Chain chain;
  const Bytes record = *chain.theirs.record();
  // Take the real public key out of the record (33 bytes after its tag and
  // length, 0x0a 0x21) so that only the chain key is wrong.
  const Bytes tag = {0x0a, 0x21, 0x05};
  auto at = std::search(record.begin(), record.end(), tag.begin(), tag.end());
  ASSERT_NE(at, record.end());
  const Bytes public_key(at + 2, at + 2 + 33);
  Bytes signing = {0x1a, 0x23, 0x0a, 0x21};
  signing.insert(signing.end(), public_key.begin(), public_key.end());
  Bytes state = {0x08, 0x01, 0x12, 0x07, 0x08, 0x00, 0x12, 0x03, 1, 2, 3};
  state.insert(state.end(), signing.begin(), signing.end());
  Bytes crafted = {0x0a, static_cast<std::uint8_t>(state.size())};
  crafted.insert(crafted.end(), state.begin(), state.end());
  auto checked = check_record(crafted, RecordKind::Receiving);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message, "record holds no valid chain key");
}

}  // namespace
}  // namespace zarnu_protocol::client::sender_keys
