// The pinned vectors, bit for bit. They
// pin the labels, the framing, the point order of both statements, the
// 64-byte reductions, the AEAD variant and the byte order of the day.
#include <gtest/gtest.h>

#include "groupcred/src/generators.h"
#include "groupcred/tests/test_support.h"

namespace groupcred::testing {
namespace {

// Gives a short digest to compare for the long objects, next to their full bytes.
std::string sha256_hex(const Bytes& b) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> h{};
  crypto_hash_sha256(h.data(), b.data(), b.size());
  return hex(h);
}

TEST(PinnedVectors, Generators) {
  const auto& g = generators();
  const struct {
    const Point& p;
    const char* expect;
  } cases[] = {
      {g.G_w, "6a0143189b6c5d26ef39b5605dd22419b1e5ab52a4d1be5ef3a0a25e1e28042d"},
      {g.G_wprime, "b64a4172a875e536e17a55d6c8da64054318a703610b7770b9e9e45c4078ea0b"},
      {g.G_x0, "4eebce633a24e8bd436fff2bc7580c3af6204b462018059c7b58f73efc1bc72c"},
      {g.G_x1, "f0e1a9aee2455520ea09006d95991ec0c60dd4a54a1cf33c9be100016d4a3a28"},
      {g.G_y1, "60569bcc9c627484acb1b0d267f3ca93b88f1ebd3c57c7568f2cce0bf07dde1c"},
      {g.G_y2, "ac0922d0e8fa5ee95442e0b0e8e8054f282208c970ea65b38fdfd1aa7ff8325d"},
      {g.G_V, "20571bc4f86ccb54efcf43c0f3326d3773ef6d9f60e6799002a7ad07d2c7f55c"},
      {g.G_a1, "562afcae0e793586aa86850426b57b69e4d94d8b61dc57f84fbc9e4cac99c77b"},
      {g.G_a2, "98da5507ee5d454a466c8bbbb4b0d2dfa3dd1bc2401c5f28165cc3084af0f43a"},
  };
  // EXPECT keeps the loop going, so one run reports every generator that differs. The other
  // vectors are computed from these points, which makes a failure here the one to look at first.
  for (const auto& c : cases) EXPECT_EQ(hex(c.p.bytes()), c.expect);
}

TEST(PinnedVectors, GroupKeysUidAndBlobs) {
  // Everything in this test follows from the one pinned master key, the pinned uid and the blob
  // randomness. A change in how a key is derived therefore also moves the values computed from it
  // further down.
  const auto gsp = GroupSecretParams::derive(pinned_master());
  EXPECT_EQ(hex(gsp.a1().bytes()), "d166b2853f0e3b0f94437e7d6588d6170b65311438e20f58ea663ae961981001");
  EXPECT_EQ(hex(gsp.a2().bytes()), "d2351d772c38a6091a4f670425480d5be71801692162df96190b8368fabbd40f");
  EXPECT_EQ(hex(gsp.public_params().public_key().bytes()),
            "80bd7c2c9beafbd5c868f6cd5478b52de839dcf2c3323999654b215e79b04a04");
  EXPECT_EQ(hex(gsp.group_id()), "1c78ac18c72503617aa062b0eac5b4c79d2d92aa5134292dc23b2fe7d4968c1d");
  EXPECT_EQ(hex(gsp.blob_enc_key().bytes), "de5865b07780428cb919a734ffdd3933bf84a226b298cc3d771446aa1e147fd4");
  EXPECT_EQ(hex(gsp.blob_nonce_key().bytes), "16d9032740e82662d131d9432114e002490f489ddf1ba22c9a81d902c36b8d16");
  // The version byte 00 followed by the public key pinned above.
  EXPECT_EQ(hex(gsp.public_params().serialize()), "0080bd7c2c9beafbd5c868f6cd5478b52de839dcf2c3323999654b215e79b04a04");

  EXPECT_EQ(hex(uid::m1(pinned_aci()).bytes()), "0a2cfa2323533ba68a27a86d3c3488f6db3a7119b7ddb0a154a0c39f01964138");
  // Bytes 1 to 16 are the uid 00 to 0f in the clear, and the bytes around them make the whole a
  // valid point encoding.
  EXPECT_EQ(hex(uid::embed(pinned_aci()).bytes()), "b8000102030405060708090a0b0c0d0e0f0849d860c9f49324b6e3f666ef276d");
  // The version byte, then e_a1 to the end of the first string piece, then e_a2 as the second.
  EXPECT_EQ(hex(gsp.encrypt_aci(pinned_aci()).serialize()),
            "00b43ec811e86c0f1fe883f3dd86a2b9ac8159d21214ac6063f11f0ed146aa2c66"
            "54b92b76b77981becc58776066c6128ee00a387e9b4f05b515d0526f04f2a64b");

  const auto key = pinned_master().serialize();
  // The first string piece is the 32 encrypted bytes. The second is the tag, the 12-byte nonce and
  // the closing 00.
  EXPECT_EQ(hex(gsp.encrypt_blob(blob_randomness(), key)),
            "fbc9bf02a358fcb69b4a7b63b8991a1f1c7a118751475d21cd06d89c21da6f13"
            "a369bd16beb2f808bd01579307e361d402a206e11314adf8ac42b3d700");
  // Same key and randomness as above but no plaintext, which leaves 29 bytes. The nonce differs
  // from the previous one because it depends on the plaintext too.
  EXPECT_EQ(hex(gsp.encrypt_blob(blob_randomness(), {})), "8c4ae5e3c2d29fd22cd6a4c6c231a1df32265cd3271372370708fb8500");
}

TEST(PinnedVectors, ServerKeysResponseAndPresentation) {
  // The seed is the sole input, so the same 32 bytes rebuild the same keeper keys.
  const auto server = ServerSecretParams::generate(server_seed());
  // A version byte and two 32-byte points, 65 bytes in all.
  EXPECT_EQ(hex(server.public_params().serialize()),
            "00668947e4d98bb45de42dbd92f1bc8425102d8762e4d5f289144ca16d214db26c"
            "4683f406dca3dc7e466737421d172ff9cc008eb6d197244fb3700166e3f03460");

  const auto response = server.issue(issue_randomness(), pinned_aci(), kDay).serialize();
  // 321 is the version byte plus ten 32-byte fields: two points and eight scalars.
  ASSERT_EQ(response.size(), 321u);
  EXPECT_EQ(sha256_hex(response), "0746778b4fb57c3b659c4be1aa1fc13eb4281e166e47c24023ff8061153c9a1f");
  EXPECT_EQ(hex(response),
            "0003e35326a0bb627e7ed32f66a4c568f45fe1a16bcfefc699d4e879fdce15840ca6c52cb0165a3d021e829fdd87da6d91"
            "a5272edf3c8c752dc8865ab7da86be18dade29a3c059ca54955bb904df4be3c893f0730dccf49007a71e3dada72cd83b4026"
            "055b61614c74f107fd79ebebfc260b69a8faf99b2963399288d1fccf730bf43d12538258b74b83a308ce4dfdb0401305f671"
            "fe46484722fbd996ad8d78061b27474f96150c7adcdb0bc8a87020420ae596234e148cef6f0829327e4adf015d86fc844e7e"
            "d3669911acd555327f2eb6ea4f0952c6c6fc829d3c963cca1f055d7c44b55f071e3feab235a080698ed40c36a2d458fac0fb"
            "3bae4e1901f96000dab86168c6db91986fcd6f3f787f1303c5f47dae5059a04a09410cf32116ea08470000ba64d8bee194cc"
            "b5ccf4eb8eb9caeab874a587d25befbbc16746344d08");

  // The client side reads the published bytes back, as a member would.
  const auto keeper_public = ServerPublicParams::deserialize(server.public_params().serialize());
  // These have to be ASSERTs, since the following lines dereference the results and an empty one
  // must end the test first.
  ASSERT_TRUE(keeper_public.ok());
  const auto decoded = AuthCredentialResponse::deserialize(response);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  // The uid and day given here must be the ones the response was issued for. The result is empty
  // when the response does not hold up for them.
  const auto credential = keeper_public->receive(pinned_aci(), kDay, *decoded);
  ASSERT_TRUE(credential.has_value());

  const auto gsp = GroupSecretParams::derive(pinned_master());
  // With the randomness pinned, the presentation comes out the same on each run and can be
  // compared byte for byte.
  const auto presentation = keeper_public->present(present_randomness(), gsp, *credential).serialize();
  // 357 is one version byte, four bytes for the day and eleven 32-byte fields. The day is
  // little-endian: 19723 is 0x4D0B, so the presentation starts with 02 0b 4d 00 00.
  ASSERT_EQ(presentation.size(), 357u);
  EXPECT_EQ(sha256_hex(presentation), "2a694b80610f375ec8103b051d7ee9ac95935f8cbc108d381f96398a812039b1");
  EXPECT_EQ(hex(presentation),
            "020b4d000062c46e48db522aff3d6f4516142138db8718679dfbc32d67649858682a25231e8c8eebfc1721209a0272e06d"
            "d5fd2c4ff7562bdc26fcef6858932afd4560af58ec9e1e3b6d5aa1b05ff8ee128cf9e6c1ad9c0b7a11fa60e1bd2fb71688f9"
            "35581c3337f6611526d2dbd06381fa6f7b82ac3d538191dc210a21b8cb757606221b5620610b6996c94d46385ff3208e65bc"
            "99dfff3472153f04f6ec3e109f4d6c75744760e836a330618c98dc2a9af1dfd61455c4f540d3e4dc89befbc4cd83e304021f"
            "dc5e316f6dea5c1c925a016f74b667be0eb5227d0cba462c60c30dbe270ad69716532a92f4bc342288d5b9c15ff7715309bf"
            "43b90602a805548b93d33e0224ffb77e28586c9496be5dd0f499f09880fc21f0ef688e66c2e3df53fccc26055228bc51f530"
            "43dd4f6ea8f4662178595836569ad99c99deaf81d2aebd5013012331e327c8c106e639c5985ad783c7e34d8b2337551c8f19"
            "2e748e9e9a493b09");

  // The keeper on day 19723 accepts it and returns the group id.
  const auto shown = AuthCredentialPresentation::deserialize(presentation);
  ASSERT_TRUE(shown.ok());
  // The group also goes through its serialised form, so the keeper side works from public bytes
  // and its own secret, with nothing handed over from gsp directly.
  const auto group = GroupPublicParams::deserialize(gsp.public_params().serialize());
  ASSERT_TRUE(group.ok());
  const auto sid = server.verify(*group, *shown, kDay);
  ASSERT_TRUE(sid.has_value());
  // The same id as the one pinned for the group keys above, which ties the verified result to that
  // group.
  EXPECT_EQ(hex(*sid), "1c78ac18c72503617aa062b0eac5b4c79d2d92aa5134292dc23b2fe7d4968c1d");
}

}  // namespace
}  // namespace groupcred::testing
