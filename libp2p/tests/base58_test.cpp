/*
 * Holds the Base58 codec to fixed input and output pairs, since a round trip alone would still
 * pass if encode and decode shared one mistake. Round trips then cover lengths 0 to 69, and the
 * decoder is checked for leading zeros and for how it reports the first bad byte, as text and as
 * separate fields.
 */
#include "libp2p/src/base58.h"

#include <gtest/gtest.h>

#include "libp2p/tests/test_util.h"

namespace libp2p {
namespace {

using testing::H;

TEST(Base58, EncodesKnownVectors) {
  EXPECT_EQ(base58::encode(Bytes{}), "");
  EXPECT_EQ(base58::encode(as_bytes("hello world")), "StV1DL6CwTryKyV");
  EXPECT_EQ(base58::encode(as_bytes("Hello World!")), "2NEpo7TZRRrLZSi2U");
  EXPECT_EQ(base58::encode(H("00")), "1");
  EXPECT_EQ(base58::encode(H("0000287fb4cd")), "11233QC4");
  EXPECT_EQ(base58::encode(Bytes(32, 0)), std::string(32, '1'));
  // 255 is 4 * 58 + 23, and digits 4 and 23 of the alphabet are '5' and 'Q'.
  EXPECT_EQ(base58::encode(H("ff")), "5Q");
}

TEST(Base58, RoundTripsEveryLength) {
  for (std::size_t n = 0; n < 70; ++n) {
    Bytes b(n);
    // The cast wraps modulo 256, so the pattern varies with index and length: n = 69, i = 68 gives
    // 2585, stored as 25.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + n);
    if (n > 3) b[0] = b[1] = 0;  // leading zeros too
    auto back = base58::decode(base58::encode(b));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, b) << n;
  }
}

// A leading '1' is digit zero and adds nothing to the number, so each must become a zero byte of
// its own: the two in "11233QC4" give 0000 before 287fb4cd.
TEST(Base58, DecodesLeadingOnesAsZeroBytes) {
  auto b = base58::decode("11233QC4");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(to_hex(*b), "0000287fb4cd");
  auto zeros = base58::decode(std::string(32, '1'));
  ASSERT_TRUE(zeros.ok());
  EXPECT_EQ(*zeros, Bytes(32, 0));
  auto empty = base58::decode("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// The text is a std::string because one case holds a NUL byte, where a C string would end.
struct ErrorCase {
  std::string text;
  std::string message;
};

// The decoder's messages, which the client shows after "[E30003] " and the
// peer-id parser after "base-58 decode error: ".
TEST(Base58, ErrorTexts) {
  const ErrorCase cases[] = {
      {"0", "provided string contained invalid character '0' at byte 0"},
      {"12O", "provided string contained invalid character 'O' at byte 2"},
      {"abcI", "provided string contained invalid character 'I' at byte 3"},
      {"QmYl", "provided string contained invalid character 'l' at byte 3"},
      {"a b", "provided string contained invalid character ' ' at byte 1"},
      {"a+", "provided string contained invalid character '+' at byte 1"},
      {"\"", "provided string contained invalid character '\"' at byte 0"},
      {"'", "provided string contained invalid character '\\'' at byte 0"},
      {"\\", "provided string contained invalid character '\\\\' at byte 0"},
      {"a\t", "provided string contained invalid character '\\t' at byte 1"},
      {"a\n", "provided string contained invalid character '\\n' at byte 1"},
      {"\r", "provided string contained invalid character '\\r' at byte 0"},
      {std::string("a\0", 2), "provided string contained invalid character '\\0' at byte 1"},
      {"\x01", "provided string contained invalid character '\\u{1}' at byte 0"},
      {"\x1b", "provided string contained invalid character '\\u{1b}' at byte 0"},
      {"\x7f", "provided string contained invalid character '\\u{7f}' at byte 0"},
      {"ab\xc3\xa9", "provided string contained non-ascii character starting at byte 2"},
      {"\xff", "provided string contained non-ascii character starting at byte 0"},
      // The first offending byte wins, whichever its kind.
      {"0\xc3\xa9", "provided string contained invalid character '0' at byte 0"},
      {"\xc3\xa9"
       "0",
       "provided string contained non-ascii character starting at byte 0"},
  };
  for (const auto& c : cases) {
    auto r = base58::decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// Two valid digits come first, so the index, counted from zero, is 2.
TEST(Base58, ErrorCarriesKindCharacterAndIndex) {
  auto r = base58::decode("zz0");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, base58::Error::Kind::InvalidCharacter);
  EXPECT_EQ(r.error().character, '0');
  EXPECT_EQ(r.error().index, 2u);
}

}  // namespace
}  // namespace libp2p
