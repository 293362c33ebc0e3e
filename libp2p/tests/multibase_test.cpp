/*
 * Checks the text encodings used for self-describing strings, where the first character names the
 * base and the rest is the data. One table encodes bytes and decodes the result again; the other
 * tests cover leading zeros, letter case, refused spellings and error messages. Together they hold
 * the decoder to one accepted text per value, except for letter case in Base36.
 */
#include "libp2p/src/multibase.h"

#include <gtest/gtest.h>

#include "libp2p/tests/test_util.h"

namespace libp2p {
namespace {

using multibase::Base;
using testing::H;

// The input is a C string and so cannot contain a zero byte; zeros are tested separately with hex
// input.
struct Vector {
  Base base;
  const char* input;
  const char* text;  // without prefix
};

TEST(Multibase, Rfc4648Vectors) {
  // Bits are taken from the left and the last group is filled with zeros. For Base32 "f" is
  // 01100110, split into 01100 (12, m) and 11000 (24, y), giving "my". Base36 treats the bytes as
  // one number instead: 255 is 7 * 36 + 3, giving "73".
  const Vector cases[] = {
      {Base::Base32, "", ""},
      {Base::Base32, "f", "my"},
      {Base::Base32, "fo", "mzxq"},
      {Base::Base32, "foo", "mzxw6"},
      {Base::Base32, "foob", "mzxw6yq"},
      {Base::Base32, "fooba", "mzxw6ytb"},
      {Base::Base32, "foobar", "mzxw6ytboi"},
      {Base::Base32Upper, "foobar", "MZXW6YTBOI"},
      {Base::Base64, "f", "Zg"},
      {Base::Base64, "foob", "Zm9vYg"},
      {Base::Base64, "foobar", "Zm9vYmFy"},
      {Base::Base64Pad, "f", "Zg=="},
      {Base::Base64Pad, "fo", "Zm8="},
      {Base::Base64Url, "\xfb\xff", "-_8"},
      {Base::Base64UrlPad, "\xfb\xff", "-_8="},
      {Base::Base16, "\x01\xab", "01ab"},
      {Base::Base16Upper, "\x01\xab", "01AB"},
      {Base::Base58Btc, "hello world", "StV1DL6CwTryKyV"},
      {Base::Base36, "\x01", "1"},
      {Base::Base36, "\xff", "73"},
  };
  for (const auto& c : cases) {
    const BytesView in = as_bytes(c.input);
    EXPECT_EQ(multibase::encode_raw(c.base, in), c.text) << c.input;
    // The enumerator's value is the prefix character, so the prefixed text is built from it
    // directly.
    auto back = multibase::decode(std::string(1, static_cast<char>(c.base)) + c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(back->base, c.base);
    EXPECT_EQ(back->bytes, Bytes(in.begin(), in.end())) << c.text;
  }
}

// A number has no leading zeros, so each leading zero byte is written as one 0 digit: 00 00 01
// becomes 001. Without that rule the decoded value would come back shorter.
TEST(Multibase, Base36KeepsLeadingZeroBytes) {
  EXPECT_EQ(multibase::encode(Base::Base36, H("000001")), "k001");
  EXPECT_EQ(multibase::decode("k001")->bytes, H("000001"));
}

TEST(Multibase, Base36TakesEitherCase) {
  auto lower = multibase::decode("k73");
  auto upper = multibase::decode("K73");
  // Mixed case is accepted for Base36, while Base32 refuses letters of the other case.
  auto mixed = multibase::decode("kZz");
  ASSERT_TRUE(lower.ok() && upper.ok() && mixed.ok());
  EXPECT_EQ(lower->bytes, H("ff"));
  EXPECT_EQ(mixed->bytes, multibase::decode("kzz")->bytes);
}

TEST(Multibase, RejectsNonCanonicalText) {
  // Leftover bits have to be zero, or two texts would decode to the same bytes: "my" ends in 11000
  // and leaves 00, but "mz" ends in 11001 and leaves 01.
  const char* bad[] = {
      "bMZXW6",  // upper case under the lower-case prefix
      "my",      // no such prefix
      "bmy=",    // padding where the base has none
      "bmz",     // non-zero bits left over
      "bm",      // a lone character is less than a byte
      "mZh",     // non-zero bits left over
      "MZg",     // padding missing
      "MZg===",  // too much padding
      "f0",      // half a byte
      "fzz",     // not hex
      "z0",      // not Base58
      "k-",      // not Base36
  };
  for (const char* text : bad) EXPECT_FALSE(multibase::decode(text).ok()) << text;
}

TEST(Multibase, ErrorTexts) {
  EXPECT_EQ(multibase::decode("").error().message(), "Invalid base string");
  EXPECT_EQ(multibase::decode("xabc").error().message(), "Unknown base code: x");
  EXPECT_EQ(multibase::decode("z0").error().message(), "Invalid base string");
}

}  // namespace
}  // namespace libp2p
