// Decoders and tamper sweeps.
// Every object read from outside: too short, wrong version, identity or
// non-canonical points, non-canonical scalars are refused with the
// serialiser's text; trailing bytes are ignored; and any single changed
// byte of a response, presentation, group parameters, keeper parameters,
// uid ciphertext or blob is refused by the decoder or the check after it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "groupcred/tests/test_support.h"

namespace groupcred::testing {
namespace {

// Issuing, receiving and verifying all get this same day, so a refusal in the sweeps comes from
// the changed byte and not from a date mismatch.
constexpr std::uint32_t kToday = 20000;

// One honest object of each kind, all belonging together. Members are initialised in the order
// they are declared, so server, group and aci must stay above the byte strings computed from them.
struct Fixture {
  ServerSecretParams server = ServerSecretParams::generate(fresh());
  GroupSecretParams group = GroupSecretParams::derive(GroupMasterKey(fresh()));
  Aci aci = fresh_aci();
  Bytes keeper_public = server.public_params().serialize();
  Bytes response = server.issue(fresh(), aci, kToday).serialize();
  Bytes group_public = group.public_params().serialize();
  Bytes presentation;
  Bytes uid = group.encrypt_aci(aci).serialize();
  Bytes blob = group.encrypt_blob(fresh(), fresh());

  // The presentation needs a received credential first, which takes two steps and so is done here.
  // The results are dereferenced unchecked because the response was just issued for this same uid
  // and day.
  Fixture() {
    const auto cred = server.public_params().receive(aci, kToday, *AuthCredentialResponse::deserialize(response));
    presentation = server.public_params().present(fresh(), group, *cred).serialize();
  }
};

// Built on the first call and then shared by all tests in the process. It is const, so a test has
// to copy a byte string before changing it.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// What a decoder gives: its error text, or the re-serialised object.
struct Outcome {
  // Empty means the bytes were decoded, and reserialised then holds the result. On an error
  // reserialised stays empty.
  std::optional<std::string> error;
  Bytes reserialised;
};

// Gives the different decoders one common signature, so that the table can hold them side by side.
template <typename T>
Outcome decode_with(std::span<const std::uint8_t> bytes) {
  auto d = T::deserialize(bytes);
  if (!d.ok()) return {d.error().message, {}};
  return {std::nullopt, d->serialize()};
}

// points and scalars hold the byte offsets at which the 32-byte fields start. The decoders name
// the same offsets in their error texts.
struct ObjectLayout {
  const char* name;
  Bytes honest;
  std::function<Outcome(std::span<const std::uint8_t>)> decode;
  std::uint8_t version;
  std::vector<std::size_t> points;
  std::vector<std::size_t> scalars;
};

std::vector<ObjectLayout> layouts() {
  const auto& f = fixture();
  // Offsets follow from the field sizes. The response has a scalar at 1, points at 33 and 65, and
  // scalars from 97 to 289, where 289 + 32 = 321 is its length. In the presentation the day takes
  // bytes 1 to 4, so its first point starts at 5. A changed layout must be entered here too.
  return {
      {"KeeperPublic", f.keeper_public, decode_with<ServerPublicParams>, 0x00, {1, 33}, {}},
      {"AuthCredentialResponse",
       f.response,
       decode_with<AuthCredentialResponse>,
       0x00,
       {33, 65},
       {1, 97, 129, 161, 193, 225, 257, 289}},
      {"GroupPublicParams", f.group_public, decode_with<GroupPublicParams>, 0x00, {1}, {}},
      {"AuthCredentialPresentation",
       f.presentation,
       decode_with<AuthCredentialPresentation>,
       0x02,
       {5, 37, 69, 101, 133},
       {165, 197, 229, 261, 293, 325}},
      {"UidCiphertext", f.uid, decode_with<UidCiphertext>, 0x00, {1, 33}, {}},
  };
}

// s + ℓ for a canonical s (< ℓ < 2^253, so the sum fits in 32 bytes).
void add_order(std::span<std::uint8_t> s) {
  static const Bytes order = unhex(
      "edd3f55c1a631258d69cf7a2def9de14"
      "00000000000000000000000000000010");
  // Byte-wise addition from the low end. A byte sum is at most 255 + 255 + 1 = 511, so the carry
  // is 0 or 1.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned v = s[i] + order[i] + carry;
    s[i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
}

TEST(Decoders, EdgeTable) {
  for (const auto& o : layouts()) {
    SCOPED_TRACE(o.name);
    const auto n = o.honest.size();
    const auto ok = o.decode(o.honest);
    // The remaining checks each damage one spot of this object and mean nothing unless the honest
    // bytes decode.
    ASSERT_FALSE(ok.error) << *ok.error;
    EXPECT_EQ(ok.reserialised, o.honest);

    auto tail = o.honest;
    tail.insert(tail.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    const auto trailing = o.decode(tail);
    ASSERT_FALSE(trailing.error);
    // Comparing with the honest bytes shows that the four extra ones are dropped and not carried
    // into the object.
    EXPECT_EQ(trailing.reserialised, o.honest);

    const auto one_short = o.decode(std::span(o.honest).first(n - 1));
    // value_or("") turns an unexpected success into an empty text, which then fails the comparison
    // instead of reading an absent error.
    EXPECT_EQ(one_short.error.value_or(""),
              "not enough bytes (need " + std::to_string(n) + ", got " + std::to_string(n - 1) + ")");
    EXPECT_EQ(o.decode({}).error.value_or(""), "not enough bytes (need " + std::to_string(n) + ", got 0)");

    // For version 0 this tries 1, 255 and 2. For the presentation's version 2 it tries 3, 255 and
    // 0, the last being the version of the other objects.
    for (const std::uint8_t v : {std::uint8_t(o.version ^ 1), std::uint8_t(0xFF), std::uint8_t(o.version ^ 2)}) {
      auto bad = o.honest;
      bad[0] = v;
      EXPECT_EQ(o.decode(bad).error.value_or(""), "unknown version byte " + std::to_string(v));
    }

    for (const auto at : o.points) {
      const auto expect = "invalid group element at offset " + std::to_string(at);
      // One field is damaged at a time while the others stay honest, so the reported offset must
      // be that of this field.
      auto identity = o.honest;
      std::fill_n(identity.begin() + static_cast<std::ptrdiff_t>(at), 32, 0x00);
      EXPECT_EQ(o.decode(identity).error.value_or(""), expect);
      auto all_ff = o.honest;
      std::fill_n(all_ff.begin() + static_cast<std::ptrdiff_t>(at), 32, 0xFF);
      EXPECT_EQ(o.decode(all_ff).error.value_or(""), expect);
      auto top_bit = o.honest;  // the same point to libsodium 1.0.18, not to us
      // Encodings are little-endian, so bit 255 is the top bit of the field's last byte, at + 31.
      top_bit[at + 31] |= 0x80;
      EXPECT_EQ(o.decode(top_bit).error.value_or(""), expect);
    }
    for (const auto at : o.scalars) {
      auto plus_l = o.honest;
      // s + ℓ acts exactly like s in all later arithmetic, so the proof checks could not tell them
      // apart. The decoder is the place that keeps a second byte form of the same scalar out.
      add_order(std::span(plus_l).subspan(at, 32));
      EXPECT_EQ(o.decode(plus_l).error.value_or(""), "non-canonical scalar at offset " + std::to_string(at));
    }
  }
}

// Flips each byte of `honest` with each mask; `accepted` must refuse all.
template <typename F>
void sweep(const Bytes& honest, F&& accepted) {
  // Without this, a check that refuses everything would pass the sweep. The ASSERT leaves just
  // this helper, not the calling test.
  ASSERT_TRUE(accepted(honest)) << "the honest object must pass";
  int refused = 0;
  for (std::size_t i = 0; i < honest.size(); ++i) {
    // The lowest bit, the highest bit and all bits. No mask is zero, so each copy really differs
    // from the honest bytes in one place.
    for (const std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      auto bad = honest;
      bad[i] ^= mask;
      const bool ok = accepted(bad);
      EXPECT_FALSE(ok) << "offset " << i << " mask " << int(mask);
      refused += ok ? 0 : 1;
    }
  }
  // Three changes per byte, so a 321-byte response must give 963 refusals.
  EXPECT_EQ(refused, static_cast<int>(3 * honest.size()));
}

TEST(Tamper, Response) {
  const auto& f = fixture();
  const auto keeper_public = f.server.public_params();
  // Decoding alone is not enough, since many changed bytes still form valid fields. Those have to
  // be caught by receive, which is why acceptance means passing both.
  sweep(f.response, [&](const Bytes& b) {
    const auto r = AuthCredentialResponse::deserialize(b);
    return r.ok() && keeper_public.receive(f.aci, kToday, *r).has_value();
  });
}

TEST(Tamper, KeeperPublic) {
  const auto& f = fixture();
  const auto response = *AuthCredentialResponse::deserialize(f.response);
  // Here the response stays honest and the keeper's parameters change, so a response must not be
  // accepted under keys other than those it was issued with.
  sweep(f.keeper_public, [&](const Bytes& b) {
    const auto k = ServerPublicParams::deserialize(b);
    return k.ok() && k->receive(f.aci, kToday, response).has_value();
  });
}

TEST(Tamper, Presentation) {
  const auto& f = fixture();
  const auto group = f.group.public_params();
  // The sweep includes the four day bytes: a presentation altered to name another day must be
  // refused as well.
  sweep(f.presentation, [&](const Bytes& b) {
    const auto p = AuthCredentialPresentation::deserialize(b);
    return p.ok() && f.server.verify(group, *p, kToday).has_value();
  });
}

TEST(Tamper, GroupPublicParams) {
  const auto& f = fixture();
  const auto p = *AuthCredentialPresentation::deserialize(f.presentation);
  // An honest presentation is checked against altered group parameters, so it must not pass for a
  // group it was not made for.
  sweep(f.group_public, [&](const Bytes& b) {
    const auto g = GroupPublicParams::deserialize(b);
    return g.ok() && f.server.verify(*g, p, kToday).has_value();
  });
}

TEST(Tamper, UidCiphertext) {
  const auto& f = fixture();
  // The check after the decoder is decryption, which has to refuse a change in either of the two
  // points.
  sweep(f.uid, [&](const Bytes& b) {
    const auto u = UidCiphertext::deserialize(b);
    return u.ok() && f.group.decrypt_aci(*u).has_value();
  });
}

TEST(Tamper, Blob) {
  const auto& f = fixture();
  // Blobs have no separate decoder, so decrypt_blob alone must refuse. The 61 bytes give 183
  // changes, covering the encrypted bytes, tag, nonce and closing byte.
  sweep(f.blob, [&](const Bytes& b) { return f.group.decrypt_blob(b).has_value(); });
}

}  // namespace
}  // namespace groupcred::testing
