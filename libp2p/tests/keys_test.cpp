/*
 * Exercises identity keys from their protobuf encoding through signing and verification, with
 * fixed vectors for Ed25519 and fresh OpenSSL keys for RSA and ECDSA. Malformed input is checked
 * against exact error texts, so a reworded message breaks these tests. The OpenSSL helper plays
 * the remote side: it exports a DER public key, which PublicKey::make loads, and signs messages
 * for that loaded key to verify.
 */
#include "libp2p/src/keys.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "libp2p/tests/test_util.h"

namespace libp2p {
namespace {

using testing::H;

// Identity key A of the wire reference 14.1.
const char* kKeyAPrivate =
    "08011240 7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d "
    "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
// Bytes 08 01 are field 1 (Type) with value 1, and 12 20 open field 2 (Data) of 32 bytes. It is
// written without spaces because it is also compared as text with the output of to_hex.
const char* kKeyAPublic = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

Bytes noise_static_message(std::string_view static_pub_hex) {
  Bytes m(as_bytes("noise-libp2p-static-key:").begin(), as_bytes("noise-libp2p-static-key:").end());
  // The raw key follows the prefix directly, with no length field, so a 32-byte key makes a
  // 56-byte message.
  const Bytes pub = H(static_pub_hex);
  m.insert(m.end(), pub.begin(), pub.end());
  return m;
}

// Data is 64 bytes (0x40): the seed first, then the public key. Encoding must reproduce the input
// byte for byte.
TEST(Keys, PrivateKeyAFromItsProtobuf) {
  auto key = Ed25519PrivateKey::decode(H(kKeyAPrivate));
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(to_hex(key->seed()), "7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d");
  EXPECT_EQ(to_hex(key->public_key().encode()), kKeyAPublic);
  EXPECT_EQ(key->encode(), H(kKeyAPrivate));
}

TEST(Keys, KeyBFromItsSeed) {
  auto key = Ed25519PrivateKey::from_seed(H("2026138e82abc096308cc24c510fc527f967f0b09eb679d8445ca745535eb6b3"));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(to_hex(key->public_bytes()), "29acbae141bccaf0b22e1a94d34d0bc7361e526d0bfe12c89794bc9322966dd7");
}

TEST(Keys, SignsTheNoiseHandshakePayloadsOf14_3) {
  // ed25519 signatures are deterministic: ours must equal the vectors.
  auto a = Ed25519PrivateKey::decode(H(kKeyAPrivate));
  auto b = Ed25519PrivateKey::from_seed(H("2026138e82abc096308cc24c510fc527f967f0b09eb679d8445ca745535eb6b3"));
  ASSERT_TRUE(a.ok() && b.ok());
  const Bytes msg_a = noise_static_message("8f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f");
  const Bytes msg_b = noise_static_message("07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c");
  const Bytes sig_a =
      H("a0381ec5f8954ac607c1059e453ca7d6bf2456009e8b7c262b06a418f3685dfc951b443e04084e41bbc282b6387462059ee65bc28d5b2"
        "86d804a25f5c0916507");
  const Bytes sig_b =
      H("7364c40f6d91a4d2847a64fa9153b20751ae42379d0cd5c1ff903ad649635e7c390c8959912d32adde52835d413dc780a80803e4ed8e4"
        "19b56fe6a2d1206fc03");
  EXPECT_EQ(a->sign(msg_a), sig_a);
  EXPECT_EQ(b->sign(msg_b), sig_b);
  EXPECT_TRUE(a->public_key().verify(msg_a, sig_a));
  EXPECT_TRUE(b->public_key().verify(msg_b, sig_b));
  // This signature is valid, but only under key B, so the failure must come from the key.
  EXPECT_FALSE(a->public_key().verify(msg_b, sig_b));
  Bytes flipped = sig_a;
  // One changed bit must be enough to spoil the signature; the line after the next tries a length
  // of 63 bytes instead of 64.
  flipped[10] ^= 1;
  EXPECT_FALSE(a->public_key().verify(msg_a, flipped));
  EXPECT_FALSE(a->public_key().verify(msg_a, Bytes(sig_a.begin(), sig_a.end() - 1)));
}

TEST(Keys, GeneratedKeysDifferAndSign) {
  const auto k1 = Ed25519PrivateKey::generate();
  const auto k2 = Ed25519PrivateKey::generate();
  EXPECT_NE(k1.seed(), k2.seed());
  const Bytes sig = k1.sign(as_bytes("m"));
  EXPECT_TRUE(k1.public_key().verify(as_bytes("m"), sig));
  EXPECT_FALSE(k2.public_key().verify(as_bytes("m"), sig));
  // The seed has to survive an encode and decode round trip, or a stored identity would change.
  auto again = Ed25519PrivateKey::decode(k1.encode());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->seed(), k1.seed());
}

// The older form holds seed, public key and public key again: 32 + 32 + 32 = 96 bytes. Index 3 is
// the length byte after 08 01 12, and 96 is below 128, so the length still fits in one varint
// byte.
TEST(Keys, LegacyPrivateKeyFormWithTheKeyTwice) {
  Bytes pb = H(kKeyAPrivate);
  pb[3] = 0x60;  // Data length 96
  const Bytes pub = H("1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  pb.insert(pb.end(), pub.begin(), pub.end());
  EXPECT_TRUE(Ed25519PrivateKey::decode(pb).ok());
  // Now the two copies of the public key differ in one bit, and the decoder has to notice rather
  // than ignore the second copy.
  pb.back() ^= 1;
  EXPECT_FALSE(Ed25519PrivateKey::decode(pb).ok());
}

struct Reject {
  const char* hex;
  const char* message;
};

// Fields must come in order, once, and with nothing after them. In 088100 the type 1 is spread
// over two varint bytes (81 00) though one would do, so it is refused as not minimal. The
// three-byte keys are well-formed protobuf, so they get as far as the check for their own key
// type, which the message names.
TEST(Keys, PublicKeyDecodingIsStrict) {
  const Reject cases[] = {
      {"", "invalid key protobuf: expected field 1 (Type) first"},
      {"1220 1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e 0801",
       "invalid key protobuf: expected field 1 (Type) first"},
      {"0801", "invalid key protobuf: expected field 2 (Data) after field 1"},
      {"08", "invalid key protobuf: Type: not enough input bytes"},
      {"088100 1220 1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",
       "invalid key protobuf: Type: encoding is not minimal"},
      {"0805 1220 1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e", "unknown key type 5"},
      {"0801 1220 1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce2",
       "invalid key protobuf: Data shorter than its length"},
      {"0801 1220 1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e 1800",
       "invalid key protobuf: bytes after field 2 (Data)"},
      {"0801 1203 010203", "invalid key: ed25519 public key of 3 bytes"},
      {"0802 1203 010203", "invalid key: Secp256k1: not a secp256k1 point"},
      {"0800 1203 010203", "invalid key: RSA: not a DER RSA SubjectPublicKeyInfo"},
      {"0803 1203 010203", "invalid key: ECDSA: not a DER EC SubjectPublicKeyInfo"},
  };
  for (const auto& c : cases) {
    auto k = PublicKey::decode(H(c.hex));
    ASSERT_FALSE(k.ok()) << c.hex;
    EXPECT_EQ(k.error().message(), c.message) << c.hex;
  }
  auto ok = PublicKey::decode(H(kKeyAPublic));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->type(), KeyType::Ed25519);
}

// Type 2 is a known key type, so the error names it instead of reporting an unknown number.
TEST(Keys, PrivateKeysOfOtherTypesAreNotOurs) {
  auto k = Ed25519PrivateKey::decode(H("0802 1201 00"));
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message(), "unsupported private key type Secp256k1");
}

// A DER SubjectPublicKeyInfo of a fresh OpenSSL key, and a signer for it.
struct OpensslKey {
  // Owned by this struct and freed by its destructor, so build an OpensslKey in place and do not
  // copy it. Freeing a null key does nothing.
  EVP_PKEY* key = nullptr;
  ~OpensslKey() { EVP_PKEY_free(key); }
  Bytes spki() const {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself and returns its length, hence
    // the OPENSSL_free once the bytes are copied out.
    const int n = i2d_PUBKEY(key, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
  }
  // Signs in two passes: the call without a buffer reports the largest possible size, and the
  // second writes the signature and sets its real length. The final resize matters for ECDSA,
  // whose DER signatures vary in length.
  Bytes sign(BytesView msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    std::size_t len = 0;
    EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size());
    Bytes sig(len);
    EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

// An RSA public key of random numbers: no key pair, but parseable, which is
// all a peer needs to make us work on it.
EVP_PKEY* rsa_public(int modulus_bits, int exponent_bits) {
  BIGNUM* n = BN_new();
  BIGNUM* e = BN_new();
  // Forcing the top bit gives the modulus exactly the requested bit length, which the expected
  // messages quote. The low bit makes it odd.
  BN_rand(n, modulus_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
  // 65537 is 2^16 + 1, a 17-bit number, so a request for 17 bits means this usual exponent and not
  // a random one.
  if (exponent_bits == 17) {
    BN_set_word(e, 65537);
  } else {
    BN_rand(e, exponent_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
  }
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder only refers to the numbers until OSSL_PARAM_BLD_to_param has run, so n and e must
  // not be freed before that.
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  // Stays null if OpenSSL cannot build the key; the caller asserts on that before using it.
  EVP_PKEY* out = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(e);
  BN_free(n);
  return out;
}

TEST(Keys, RsaKeysOutsideTheirBoundsAreRefused) {
  struct Case {
    const char* name;
    OpensslKey key;
    const char* message;  // empty: the key loads
  };
  // The exponent rows straddle the limit: 32 bits load and 33 do not. Their modulus of 3072 bits
  // is within bounds, so only the exponent can cause the refusal.
  Case cases[] = {
      {"1024-bit modulus", {EVP_RSA_gen(1024)}, "invalid key: RSA: RSA key of 1024 bits (2048 to 8192 accepted)"},
      {"3071-bit exponent",
       {rsa_public(3072, 3071)},
       "invalid key: RSA: RSA public exponent of 3071 bits (32 at most accepted)"},
      {"33-bit exponent",
       {rsa_public(3072, 33)},
       "invalid key: RSA: RSA public exponent of 33 bits (32 at most accepted)"},
      {"32-bit exponent", {rsa_public(3072, 32)}, ""},
      {"exponent 65537", {rsa_public(3072, 17)}, ""},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.key.key, nullptr) << c.name;
    auto k = PublicKey::make(KeyType::Rsa, c.key.spki());
    // An empty message marks a key that must load, so there is no error to compare.
    if (*c.message == '\0') {
      EXPECT_TRUE(k.ok()) << c.name << ": " << k.error().message();
      continue;
    }
    ASSERT_FALSE(k.ok()) << c.name;
    EXPECT_EQ(k.error().kind, KeyError::Kind::InvalidKey) << c.name;
    EXPECT_EQ(k.error().message(), c.message) << c.name;
  }
}

// Each signature must hold for its message and fail once a single letter changes. The keys are
// then offered under the wrong type, since the declared type has to match what the DER contains.
TEST(Keys, RsaAndEcdsaVerification) {
  OpensslKey rsa{EVP_RSA_gen(2048)};
  auto rk = PublicKey::make(KeyType::Rsa, rsa.spki());
  ASSERT_TRUE(rk.ok()) << rk.error().message();
  const Bytes sig = rsa.sign(as_bytes("hello"));
  EXPECT_TRUE(rk->verify(as_bytes("hello"), sig));
  EXPECT_FALSE(rk->verify(as_bytes("hellO"), sig));

  OpensslKey ec{EVP_EC_gen("P-256")};
  auto ek = PublicKey::make(KeyType::Ecdsa, ec.spki());
  ASSERT_TRUE(ek.ok()) << ek.error().message();
  const Bytes esig = ec.sign(as_bytes("hello"));
  EXPECT_TRUE(ek->verify(as_bytes("hello"), esig));
  EXPECT_FALSE(ek->verify(as_bytes("hellO"), esig));
  // An RSA key is no ECDSA key and the other way round.
  EXPECT_FALSE(PublicKey::make(KeyType::Ecdsa, rsa.spki()).ok());
  EXPECT_FALSE(PublicKey::make(KeyType::Rsa, ec.spki()).ok());
  // DER with a byte after the structure.
  Bytes longer = ec.spki();
  longer.push_back(0);
  EXPECT_FALSE(PublicKey::make(KeyType::Ecdsa, longer).ok());
}

// A compressed point is 33 bytes: 02 or 03 for the parity of y, then x. An uncompressed one starts
// with 04 and takes 65 bytes, so prefix and length must agree. The curve is y^2 = x^3 + 7, so x =
// 0 would need a square root of 7.
TEST(Keys, Secp256k1PointsMustLieOnTheCurve) {
  // The generator point, compressed.
  const Bytes g = H("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  EXPECT_TRUE(PublicKey::make(KeyType::Secp256k1, g).ok());
  Bytes off = g;
  off[0] = 0x04;  // claims uncompressed with 33 bytes
  EXPECT_FALSE(PublicKey::make(KeyType::Secp256k1, off).ok());
  // x = 0 has no point: 7 is no square modulo the field prime.
  EXPECT_FALSE(PublicKey::make(KeyType::Secp256k1, H("02" + std::string(64, '0'))).ok());
}

}  // namespace
}  // namespace libp2p
