#include "libp2p/src/cid.h"

#include <gtest/gtest.h>

#include "libp2p/src/base58.h"
#include "libp2p/src/peer_id.h"
#include "libp2p/tests/test_util.h"

namespace libp2p {
namespace {

using testing::H;

TEST(Multihash, Sha256OfMultihash) {
  // the wire reference 1.2.
  const Multihash mh = Multihash::sha2_256(as_bytes("multihash"));
  const Bytes b = mh.to_bytes();
  EXPECT_EQ(to_hex(b).substr(0, 12), "12209cbc07c3");
  EXPECT_EQ(to_hex(b).substr(to_hex(b).size() - 6), "2cbe47");
  EXPECT_EQ(base58::encode(b), "QmYtUc4iTCbbfVSDNKvtQqrfyezPPnFvE33wFmutw9PBBk");
  auto back = Multihash::from_bytes(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, mh);
}

TEST(Multihash, IdentityKeepsTheInput) {
  const Multihash mh = Multihash::identity(as_bytes("abc"));
  EXPECT_EQ(to_hex(mh.to_bytes()), "0003616263");
}

TEST(Multihash, RejectsMalformedBytes) {
  const char* bad[] = {
      "",          // no code
      "12",        // no length
      "1220aa",    // shorter than its length
      "000161ff",  // a byte after the digest
      "0041",      // digest length 65 > 64
      "8000",      // non-minimal code
  };
  for (const char* hex : bad) EXPECT_FALSE(Multihash::from_bytes(H(hex)).ok()) << hex;
}

TEST(Cid, V0FromKuboAdd) {
  // The empty file as ipfs add makes it (the Kubo reference).
  auto cid = Cid::parse("QmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQH");
  ASSERT_TRUE(cid.ok()) << cid.error().message();
  EXPECT_EQ(cid->version(), 0);
  EXPECT_EQ(cid->codec(), multicodec::kDagPb);
  EXPECT_EQ(cid->hash().code(), multicodec::kSha2_256);
  EXPECT_EQ(cid->hash().digest(), sha256(H("0a0408021800")));
  EXPECT_EQ(cid->to_string(), "QmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQH");
  EXPECT_EQ(Cid::v0(Multihash::sha2_256(H("0a0408021800"))), *cid);
  auto from_bytes = Cid::from_bytes(cid->to_bytes());
  ASSERT_TRUE(from_bytes.ok());
  EXPECT_EQ(*from_bytes, *cid);
}

TEST(Cid, V1TextForms) {
  // The same dag-pb block as v1: base32 "bafy...".
  const Cid v1 = Cid::v1(multicodec::kDagPb, Cid::parse("QmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQH")->hash());
  const std::string text = v1.to_string();
  EXPECT_TRUE(text.starts_with("bafybei")) << text;
  auto back = Cid::parse(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, v1);
  EXPECT_EQ(to_hex(v1.to_bytes()).substr(0, 8), "01701220");
  for (auto base : {multibase::Base::Base36, multibase::Base::Base58Btc, multibase::Base::Base16,
                    multibase::Base::Base32Upper, multibase::Base::Base64Url}) {
    auto again = Cid::parse(v1.to_string(base));
    ASSERT_TRUE(again.ok()) << v1.to_string(base);
    EXPECT_EQ(*again, v1);
  }
}

TEST(Cid, IpnsNameOfAPeer) {
  // A known pair of peer id and IPNS name forms.
  auto name = Cid::parse("k51qzi5uqu5dmjjgoe7s21dncepi970722cn30qlhm9qridas1c9ktkjb6ejux");
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_EQ(name->version(), 1);
  EXPECT_EQ(name->codec(), multicodec::kLibp2pKey);
  EXPECT_EQ(base58::encode(name->hash().to_bytes()), "12D3KooWSzRuSFHgLsKr6jJboAPdP7xMga2YBgBspYuErxswcgvt");
  EXPECT_EQ(name->to_string(multibase::Base::Base36), "k51qzi5uqu5dmjjgoe7s21dncepi970722cn30qlhm9qridas1c9ktkjb6ejux");
}

TEST(Cid, Rejects) {
  const char* bad[] = {
      "",
      "Qm",
      "QmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQ0",   // '0' is no Base58
      "zQmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQH",  // a CIDv0 in multibase
      "xbafy",                                            // no such base
      "bafy",                                             // truncated
  };
  for (const char* text : bad) EXPECT_FALSE(Cid::parse(text).ok()) << text;
  // Version 2 and version 0 as an explicit prefix.
  EXPECT_EQ(Cid::from_bytes(H("0270 1220")).error().message(), "unsupported cid version 2");
  EXPECT_FALSE(Cid::from_bytes(H("0070 0000")).ok());
  // A CIDv1 whose multihash has bytes after it.
  EXPECT_FALSE(Cid::from_bytes(H("0155 000161 ff")).ok());
}

}  // namespace
}  // namespace libp2p
