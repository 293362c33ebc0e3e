/*
 * Checks seal and open against a published vector, then checks that open refuses when one input
 * differs. Both tests start from rfc_vector, whose sealed bytes are the ciphertext followed by the
 * tag, so they are kTagSize longer than the plaintext. The buffers are sized by that rule.
 */
#include "common/src/chacha20_poly1305.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace zarnu_common::chacha20_poly1305 {
namespace {

// Takes two digits at a time and drops an odd one at the end: "070" gives the single byte 7.
std::vector<std::uint8_t> from_hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

struct Vector {
  std::array<std::uint8_t, kKeySize> key{};
  std::array<std::uint8_t, kNonceSize> nonce{};
  std::vector<std::uint8_t> ad, plain, sealed;
};

// RFC 8439, 2.8.2: the AEAD's own test vector.
Vector rfc_vector() {
  Vector v;
  // The key bytes count up from 0x80: 0x80, 0x81, 0x82 and so on.
  for (std::size_t i = 0; i < v.key.size(); ++i) v.key[i] = static_cast<std::uint8_t>(0x80 + i);
  const auto nonce = from_hex("070000004041424344454647");
  std::copy(nonce.begin(), nonce.end(), v.nonce.begin());
  v.ad = from_hex("50515253c0c1c2c3c4c5c6c7");
  v.plain = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.");
  // The last 32 digits, on their own line, are the 16-byte tag.
  v.sealed = from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
      "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
      "c64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  return v;
}

TEST(ChaCha20Poly1305, SealsAndOpensTheRfcVectorInPlaceOrNot) {
  const Vector v = rfc_vector();
  std::vector<std::uint8_t> out(v.plain.size() + kTagSize);
  ASSERT_TRUE(seal(v.key, v.nonce, v.ad, v.plain, out.data()));
  EXPECT_EQ(out, v.sealed);
  std::vector<std::uint8_t> in_place = v.plain;
  // Room for the tag is made before the span is taken, since growing the vector may move its
  // bytes.
  in_place.resize(v.plain.size() + kTagSize);
  ASSERT_TRUE(seal(v.key, v.nonce, v.ad, std::span(in_place).first(v.plain.size()), in_place.data()));
  EXPECT_EQ(in_place, v.sealed);

  std::vector<std::uint8_t> opened(v.plain.size());
  ASSERT_TRUE(open(v.key, v.nonce, v.ad, v.sealed, opened.data()));
  EXPECT_EQ(opened, v.plain);
  ASSERT_TRUE(open(v.key, v.nonce, v.ad, in_place, in_place.data()));
  // Opening leaves the vector's size as it was, with kTagSize bytes beyond the plaintext, so only
  // the plaintext's length is compared.
  EXPECT_TRUE(std::equal(v.plain.begin(), v.plain.end(), in_place.begin()));
}

TEST(ChaCha20Poly1305, OnlyTheSameKeyNonceDataAndTagOpen) {
  const Vector v = rfc_vector();
  struct Case {
    const char* what;
    Vector v;
  };
  std::vector<Case> cases;
  // Each case changes its own copy of the vector in one place, so a refusal can be put down to
  // that change.
  auto add = [&](const char* what, auto change) {
    Vector changed = v;
    change(changed);
    cases.push_back({what, changed});
  };
  add("another key", [](Vector& c) { c.key[0] ^= 1; });
  add("another nonce", [](Vector& c) { c.nonce[11] ^= 1; });
  add("other associated data", [](Vector& c) { c.ad.pop_back(); });
  add("no associated data", [](Vector& c) { c.ad.clear(); });
  add("flipped ciphertext", [](Vector& c) { c.sealed[3] ^= 0x40; });
  add("flipped tag", [](Vector& c) { c.sealed.back() ^= 1; });
  add("cut", [](Vector& c) { c.sealed.pop_back(); });
  // Here sealed.size() - kTagSize would wrap round to a huge length, so open has to refuse before
  // relying on it.
  add("shorter than a tag", [](Vector& c) { c.sealed.resize(kTagSize - 1); });
  for (const auto& c : cases) {
    // As large as the whole sealed input, which is more than the plaintext needs; its contents
    // after a refusal are not checked.
    std::vector<std::uint8_t> out(c.v.sealed.size());
    EXPECT_FALSE(open(c.v.key, c.v.nonce, c.v.ad, c.v.sealed, out.data())) << c.what;
  }
  // Nothing sealed is a tag alone, and opens to nothing.
  std::array<std::uint8_t, kTagSize> tag{};
  ASSERT_TRUE(seal(v.key, v.nonce, {}, {}, tag.data()));
  // With no plaintext there is nothing to write, so a null output is accepted.
  EXPECT_TRUE(open(v.key, v.nonce, {}, tag, nullptr));
}

}  // namespace
}  // namespace zarnu_common::chacha20_poly1305
