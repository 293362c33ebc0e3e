// Cross-check against an independent implementation: js-libp2p's own
// packages (@libp2p/crypto, @libp2p/peer-id, @multiformats/multiaddr) made
// fixtures/libp2p_fixtures.json with fixtures/make_fixtures.mjs. This test
// reads only the JSON file; node is not needed to run it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "libp2p/src/multiaddr.h"
#include "libp2p/src/peer_id.h"
#include "libp2p/tests/test_util.h"
#include "tests/support/build_paths.h"

namespace libp2p {
namespace {

using nlohmann::json;
using testing::H;

// Parses the JSON on the first call and hands every test the same object. It is const, so
// operator[] cannot add a missing key, and looking one up is undefined behaviour: the file must
// hold each key the tests name.
const json& fixtures() {
  static const json data = [] {
    const std::string fixtures = zarnu_build::source_path("libp2p/tests/fixtures/libp2p_fixtures.json");
    std::ifstream in(fixtures);
    // Only records the failure and goes on; json::parse then throws on the unreadable stream, but
    // the path has been reported by then.
    EXPECT_TRUE(in.good()) << "missing " << fixtures;
    return json::parse(in);
  }();
  return data;
}

TEST(JsFixtures, MadeByThePackagesNamed) {
  EXPECT_EQ(fixtures()["packages"]["@libp2p/crypto"], "5.2.0");
  EXPECT_EQ(fixtures()["packages"]["@libp2p/peer-id"], "6.0.18");
  EXPECT_EQ(fixtures()["packages"]["@multiformats/multiaddr"], "13.0.3");
  EXPECT_GE(fixtures()["keys"].size(), 10u);
}

// Takes each key through decode and encode, the peer id in its bytes and three text forms, and a
// signature check. Each result is compared with what the js packages wrote, not just with our own
// inverse.
TEST(JsFixtures, KeysAndPeerIds) {
  // Counts the kinds met, so that a fixture file lacking one fails at the end instead of passing
  // unchecked.
  std::map<std::string, int> kinds;
  for (const auto& k : fixtures()["keys"]) {
    const std::string kind = k["kind"];
    SCOPED_TRACE(kind + " " + k["peer_id_base58"].get<std::string>());
    ++kinds[kind];
    auto key = PublicKey::decode(H(k["public_key_protobuf"].get<std::string>()));
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(to_hex(key->encode()), k["public_key_protobuf"]);

    const PeerId id = PeerId::from_public_key(*key);
    EXPECT_EQ(to_hex(id.to_bytes()), k["peer_id_bytes"]);
    EXPECT_EQ(id.to_base58(), k["peer_id_base58"]);
    EXPECT_EQ(id.to_cid_string(), k["peer_id_cid_base32"]);
    EXPECT_EQ(id.to_cid_string(multibase::Base::Base36), k["peer_id_cid_base36"]);
    for (const char* form : {"peer_id_base58", "peer_id_cid_base32", "peer_id_cid_base36"}) {
      auto parsed = PeerId::parse(k[form].get<std::string>());
      ASSERT_TRUE(parsed.ok()) << form << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, id) << form;
    }
    // These two kinds have encoded keys short enough to sit whole inside the peer id, so the key
    // can be read back from it. For RSA and ECDSA the id holds only a hash.
    EXPECT_EQ(id.public_key().has_value(), kind == "Ed25519" || kind == "secp256k1");

    const Bytes message = H(k["message"].get<std::string>());
    Bytes signature = H(k["signature"].get<std::string>());
    EXPECT_TRUE(key->verify(message, signature));
    // One flipped bit in the middle byte, with message and key unchanged, must be enough to fail.
    // In a 64-byte Ed25519 signature that is byte 32.
    signature[signature.size() / 2] ^= 0x10;
    EXPECT_FALSE(key->verify(message, signature));

    if (kind == "Ed25519") {
      auto priv = Ed25519PrivateKey::from_seed(H(k["seed"].get<std::string>()));
      ASSERT_TRUE(priv.ok());
      EXPECT_EQ(priv->public_key(), *key);
      // Ed25519 signing is deterministic, so our signature must equal the js one byte for byte,
      // not merely verify.
      EXPECT_EQ(to_hex(priv->sign(message)), k["signature"]);
      EXPECT_EQ(to_hex(priv->encode()), k["private_key_protobuf"]);
      auto decoded = Ed25519PrivateKey::decode(H(k["private_key_protobuf"].get<std::string>()));
      ASSERT_TRUE(decoded.ok());
      EXPECT_EQ(to_hex(decoded->seed()), k["seed"]);
    }
  }
  EXPECT_GE(kinds["Ed25519"], 3);
  EXPECT_GE(kinds["secp256k1"], 1);
  EXPECT_GE(kinds["RSA"], 1);
  EXPECT_GE(kinds["ECDSA"], 1);
}

TEST(JsFixtures, PeerIdTexts) {
  for (const auto& p : fixtures()["peer_ids"]) {
    const std::string text = p["text"];
    auto id = PeerId::parse(text);
    EXPECT_EQ(id.ok(), p["ok"].get<bool>()) << text;
    // EXPECT_EQ above does not stop the test, so both verdicts are asked again: the id is read
    // only if we accepted the text, and compared only if the fixture accepts it too.
    if (id.ok() && p["ok"].get<bool>()) {
      EXPECT_EQ(to_hex(id->to_bytes()), p["bytes"]) << text;
      EXPECT_EQ(id->to_base58(), p["base58"]) << text;
    }
  }
}

TEST(JsFixtures, PublicKeyProtobufs) {
  for (const auto& p : fixtures()["public_key_protobufs"]) {
    auto key = PublicKey::decode(H(p["hex"].get<std::string>()));
    EXPECT_EQ(key.ok(), p["ok"].get<bool>()) << p["hex"];
    if (key.ok() && p["ok"].get<bool>()) {
      EXPECT_EQ(PeerId::from_public_key(*key).to_base58(), p["peer_id"]);
    }
  }
}

// Where our parser (which follows the system's) and @multiformats/multiaddr
// disagree, on purpose. Every other case must agree byte for byte.
struct Ours {
  // The verdict expected of our parser, which replaces the fixture's for this text.
  bool ok;
  std::string string;  // our text form, when ok
  const char* why;
};

// Keyed by the exact fixture text. An entry replaces the js verdict and string: "/tcp/+80" must
// parse and print as "/tcp/80".
const std::map<std::string, Ours>& text_differences() {
  static const std::map<std::string, Ours> m = {
      {"", {true, "", "the empty text is the empty address; js writes it \"/\""}},
      {"/", {false, "", "the system's parser reads the empty protocol name after the slash"}},
      {"/ip4/1.2.3.4/", {false, "", "same: a trailing slash names the empty protocol"}},
      {"/p2p/12D3KooW", {false, "", "js does not check that the p2p value is a peer id"}},
      {"/tcp/+80", {true, "/tcp/80", "the system's integer parser takes a leading +"}},
      {"/ip6/::ffff:1.2.3.4/tcp/1",
       {true, "/ip6/::ffff:1.2.3.4/tcp/1", "v4-mapped written dotted, as go and the system do"}},
  };
  return m;
}

// Keyed by the fixture's hex, spelled exactly as there. Each entry means that we reject the input,
// so the value is only the reason; a case that we accept and js refuses would not fit here. In
// "3605616263" the length 05 asks for five bytes and three follow.
const std::map<std::string, const char*>& bytes_differences() {
  static const std::map<std::string, const char*> m = {
      {"3605616263", "js reads a length beyond the data"},
      {"a503051300000000", "js does not check that the p2p value is a peer id"},
      {"36028080", "js takes a DNS name that is not UTF-8"},
  };
  return m;
}

TEST(JsFixtures, MultiaddrTexts) {
  for (const auto& c : fixtures()["multiaddrs"]) {
    const std::string text = c["text"];
    SCOPED_TRACE(text);
    const bool js_ok = c["ok"];
    auto ours = Multiaddr::parse(text);
    // Listed texts are judged by our table alone and leave the loop early, as the strict
    // comparison below would fail for them.
    if (auto d = text_differences().find(text); d != text_differences().end()) {
      EXPECT_EQ(ours.ok(), d->second.ok) << d->second.why;
      if (ours.ok()) {
        EXPECT_EQ(ours->to_string(), d->second.string) << d->second.why;
      }
      // Even for a listed text, the bytes must agree when both sides accept it; only verdict and
      // text form may differ.
      if (ours.ok() && js_ok) {
        EXPECT_EQ(to_hex(ours->to_bytes()), c["bytes"]);
      }
      continue;
    }
    // An unlisted disagreement ends the whole test here, since the lines below read the parsed
    // address.
    ASSERT_EQ(ours.ok(), js_ok) << (ours.ok() ? ours->to_string() : ours.error().message());
    if (!js_ok) continue;
    EXPECT_EQ(to_hex(ours->to_bytes()), c["bytes"]);
    const std::string js_string = c["string"];
    if (text.starts_with("/p2p/bafz")) {
      // js keeps the CID text it was given; we write Base58, as go does.
      EXPECT_EQ(ours->to_string(), "/p2p/" + PeerId::parse(text.substr(5))->to_base58());
    } else {
      EXPECT_EQ(ours->to_string(), js_string);
    }
    // And js's bytes decode to the same address.
    auto back = Multiaddr::from_bytes(H(c["bytes"].get<std::string>()));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, *ours);
  }
}

// The same comparison starting from binary. There is no input text for js to keep, so its string
// is compared directly, without the CID exception made above.
TEST(JsFixtures, MultiaddrBytes) {
  for (const auto& c : fixtures()["multiaddr_bytes"]) {
    const std::string hex = c["hex"];
    SCOPED_TRACE(hex);
    auto ours = Multiaddr::from_bytes(H(hex));
    if (auto d = bytes_differences().find(hex); d != bytes_differences().end()) {
      EXPECT_FALSE(ours.ok()) << d->second;
      continue;
    }
    ASSERT_EQ(ours.ok(), c["ok"].get<bool>()) << (ours.ok() ? ours->to_string() : ours.error().message());
    if (ours.ok()) {
      EXPECT_EQ(ours->to_string(), c["string"]);
    }
  }
}

}  // namespace
}  // namespace libp2p
