/*
 * Pins varint encoding and decoding to fixed hex strings. Accepted values go through encode,
 * encoded_size and decode, which must agree on bytes and length; malformed input must fail with an
 * exact error and text. The tests share no state.
 */
#include "libp2p/src/varint.h"

#include <gtest/gtest.h>

#include "libp2p/tests/test_util.h"

namespace libp2p {
namespace {

using testing::H;

struct RoundTrip {
  std::uint64_t value;
  const char* hex;
};

TEST(Varint, RoundTripsTheSpecExamples) {
  // Low seven bits go first, and the high bit marks more to come: 300 is 2 * 128 + 44, so 0x2c
  // becomes ac, then 02. The last row fills nine bytes, 63 bits.
  const RoundTrip cases[] = {
      {0, "00"},         {1, "01"},       {127, "7f"},
      {128, "8001"},     {255, "ff01"},   {300, "ac02"},
      {16384, "808001"}, {0x1a5, "a503"}, {(std::uint64_t{1} << 63) - 1, "ffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(varint::encode(c.value)), c.hex) << c.value;
    EXPECT_EQ(varint::encoded_size(c.value), std::string(c.hex).size() / 2);
    auto d = varint::decode(H(c.hex));
    ASSERT_TRUE(d.ok()) << c.hex;
    EXPECT_EQ(d->value, c.value);
    EXPECT_EQ(d->length, std::string(c.hex).size() / 2);
  }
}

// The length tells a caller where the next data starts, so the trailing ff must not count.
TEST(Varint, ReadsOnlyTheFirstVarint) {
  auto d = varint::decode(H("ac02ff"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->value, 300u);
  EXPECT_EQ(d->length, 2u);
}

struct Reject {
  const char* hex;
  varint::Error error;
  const char* text;
};

TEST(Varint, RejectsWithTheDecoderTexts) {
  // 8100 is 1 with an empty second group, which 01 says shorter. Nine continued bytes are
  // Overflow, not Insufficient, as no tenth is allowed.
  const Reject cases[] = {
      {"", varint::Error::Insufficient, "not enough input bytes"},
      {"80", varint::Error::Insufficient, "not enough input bytes"},
      {"ffff", varint::Error::Insufficient, "not enough input bytes"},
      {"8100", varint::Error::NotMinimal, "encoding is not minimal"},
      {"808000", varint::Error::NotMinimal, "encoding is not minimal"},
      // Nine bytes all with the continuation bit, and ten-byte forms.
      {"ffffffffffffffffff", varint::Error::Overflow, "input bytes exceed maximum"},
      {"ffffffffffffffffff01", varint::Error::Overflow, "input bytes exceed maximum"},
      {"80808080808080808001", varint::Error::Overflow, "input bytes exceed maximum"},
  };
  for (const auto& c : cases) {
    auto d = varint::decode(H(c.hex));
    ASSERT_FALSE(d.ok()) << c.hex;
    EXPECT_EQ(d.error(), c.error) << c.hex;
    EXPECT_EQ(varint::message(d.error()), c.text) << c.hex;
  }
}

}  // namespace
}  // namespace libp2p
