/*
 * Checks how a peer id is derived from a public key and how it is read back from its text forms.
 * An id is a multihash: a short key is stored in it whole and can be recovered, while a hashed one
 * only identifies the key. The tests compare fixed vectors as bytes, Base58 and CID text, then go
 * through the messages for refused input, and end with hashing and ordering. from_base58 takes
 * only the plain form, whereas parse also takes CIDs.
 */
#include "libp2p/src/peer_id.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "libp2p/tests/test_util.h"

namespace libp2p {
namespace {

using testing::H;

// The key in its protobuf form: 08 01 is the type Ed25519, 12 20 announces the 32 key bytes that
// follow, 36 bytes in all.
const char* kKeyAPublic = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

// the wire reference 14.1, identity key A.
TEST(PeerId, Vectors14_1KeyA) {
  auto key = PublicKey::decode(H(kKeyAPublic));
  ASSERT_TRUE(key.ok());
  const PeerId id = PeerId::from_public_key(*key);
  // 00 is the identity code and 24 the length 36, followed by the protobuf unchanged. Those two
  // bytes in front make 38.
  EXPECT_EQ(to_hex(id.to_bytes()), "0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  EXPECT_EQ(id.to_bytes().size(), 38u);
  EXPECT_EQ(id.to_base58(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  // Without an argument the CID is written in Base32 with the prefix b; Base36 below has the
  // prefix k.
  EXPECT_EQ(id.to_cid_string(), "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6");
  EXPECT_EQ(id.to_cid_string(multibase::Base::Base36),
            "k51qzi5uqu5dgy8qsq67hbz73jqkw87l3fgf4a91qb0d9b5173tir7n4vxk1oe");
  for (const char* text : {"12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
                           "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6",
                           "k51qzi5uqu5dgy8qsq67hbz73jqkw87l3fgf4a91qb0d9b5173tir7n4vxk1oe"}) {
    // The three texts differ only in encoding, so each has to give an equal id.
    auto parsed = PeerId::parse(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, id) << text;
  }
  // The key is inlined in the id.
  ASSERT_TRUE(id.public_key().has_value());
  EXPECT_EQ(*id.public_key(), *key);
  EXPECT_TRUE(id.matches(*key));
}

TEST(PeerId, Vectors14_1KeyB) {
  // The key is derived from a fixed seed, so the id is the same on each run.
  auto key = Ed25519PrivateKey::from_seed(H("2026138e82abc096308cc24c510fc527f967f0b09eb679d8445ca745535eb6b3"));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(PeerId::from_public_key(key->public_key()).to_base58(),
            "12D3KooWCd3eX8r5ihRvzK7P1yPq5aakaBJhG5GNj18YTztPhoCa");
}

TEST(PeerId, SpecDecodeExamples) {
  auto ed = PeerId::from_base58("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(ed.ok());
  const std::string hex = to_hex(ed->to_bytes());
  // The same layout as for key A: identity, 36 bytes, then the Ed25519 protobuf header and the
  // start of the key.
  EXPECT_EQ(hex.substr(0, 18),
            "002408011220"
            "2ffa35");
  EXPECT_EQ(hex.substr(hex.size() - 5), "1336b");
  EXPECT_EQ(ed->public_key()->type(), KeyType::Ed25519);

  auto qm = PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  auto cid = PeerId::parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(qm.ok() && cid.ok());
  // The Base58 and CID texts carry the same multihash, so the ids are equal, and to_base58 further
  // down gives the Qm form even for the id read from a CID.
  EXPECT_EQ(*qm, *cid);
  // 12 is sha2-256 and 20 its digest length of 32 bytes, so the id has 34 bytes, or 68 hex digits.
  // Position 62 therefore starts the last three bytes.
  EXPECT_EQ(to_hex(qm->to_bytes()).substr(0, 12), "12209dff3b17");
  EXPECT_EQ(to_hex(qm->to_bytes()).substr(62), "f6f0b9");
  // A hash cannot be turned back into the key, so callers have to expect an id without one.
  EXPECT_FALSE(qm->public_key().has_value());
  EXPECT_EQ(cid->to_base58(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
}

TEST(PeerId, LongKeysAreHashed) {
  // A key protobuf of 43 bytes or more gets a sha2-256 id; 42 is still inlined.
  auto inlined = PeerId::from_bytes(Multihash::identity(Bytes(42, 7)).to_bytes());
  EXPECT_TRUE(inlined.ok());
  auto secp =
      PublicKey::make(KeyType::Secp256k1, H("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"));
  ASSERT_TRUE(secp.ok());
  const PeerId sid = PeerId::from_public_key(*secp);
  // The protobuf has 2 bytes for the type, 2 for the tag and length, and 33 for the compressed
  // key. That is below the limit of 42, so the key is inlined.
  EXPECT_EQ(sid.multihash().code(), multicodec::kIdentity);  // 37-byte protobuf
  EXPECT_TRUE(sid.to_base58().starts_with("16Uiu2")) << sid.to_base58();
}

struct ErrorCase {
  std::string text;
  std::string message;
};

// The peer-id parser's messages, which the client shows inside
// "[E30101] peer id decoding error `...`".
TEST(PeerId, Base58ParserErrorTexts) {
  // One byte over the inline limit. The multihash is well formed, so the refusal names its code
  // and does not call it invalid.
  const std::string identity43 = base58::encode(Multihash::identity(Bytes(43, 7)).to_bytes());
  // Code 0x11 with the 0x14 = 20 digest bytes that it announces, so only the code is wrong.
  const std::string sha1 = base58::encode(H("1114 0000000000000000000000000000000000000000"));
  // Two stages can fail. Characters are checked first, and the message gives a position counted
  // from 0: in 12D3KooW0 the bad 0 is at byte 8. Text that is valid Base58 but does not decode to
  // a whole multihash fails in the second stage, and so does empty text.
  const ErrorCase cases[] = {
      {"0", "base-58 decode error: provided string contained invalid character '0' at byte 0"},
      {"12D3KooW0", "base-58 decode error: provided string contained invalid character '0' at byte 8"},
      {"12D3\xc3\xa9", "base-58 decode error: provided string contained non-ascii character starting at byte 4"},
      {"", "invalid multihash"},
      {"12D3KooW", "invalid multihash"},
      {"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SAx", "invalid multihash"},
      {identity43, "unsupported multihash code '0'"},
      {sha1, "unsupported multihash code '17'"},
      // Refused before decoding, whose cost grows with the square of the length.
      {std::string(65000, 'z'),
       "base-58 decode error: provided string of 65000 characters is longer than the 128 decoded"},
  };
  for (const auto& c : cases) {
    auto id = PeerId::from_base58(c.text);
    ASSERT_FALSE(id.ok()) << c.text;
    EXPECT_EQ(id.error().message(), c.message) << c.text;
  }
  // A digest over 64 bytes is no multihash at all, whatever its code.
  Bytes big = H("0041");
  // 0x41 is 65, so the digest has exactly the announced length and its size is the only reason for
  // the refusal.
  big.resize(2 + 65, 1);
  EXPECT_EQ(PeerId::from_bytes(big).error().message(), "invalid multihash");
}

TEST(PeerId, CidFormsMustBeLibp2pKey) {
  // A dag-pb CIDv1 is no peer id.
  auto r = PeerId::parse("bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid cid: not a CIDv1 of codec libp2p-key");
  EXPECT_FALSE(PeerId::parse("xyz").ok());
  auto long_cid = PeerId::parse("k" + std::string(65000, 'z'));
  ASSERT_FALSE(long_cid.ok());
  // The count includes the prefix character, hence 65001.
  EXPECT_EQ(long_cid.error().message(), "invalid cid: text of 65001 characters is longer than the 128 decoded");
  // from_base58 takes no CID form.
  EXPECT_FALSE(PeerId::from_base58("bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6").ok());
}

TEST(PeerId, HashesAndOrders) {
  // Two random keys, which differ in practice.
  const PeerId a = PeerId::from_public_key(Ed25519PrivateKey::generate().public_key());
  const PeerId b = PeerId::from_public_key(Ed25519PrivateKey::generate().public_key());
  // a is inserted twice and kept once, which needs equal ids to have equal hashes.
  std::unordered_set<PeerId> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a < b || b < a);
}

}  // namespace
}  // namespace libp2p
