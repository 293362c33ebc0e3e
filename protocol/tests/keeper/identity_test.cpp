/*
 * Pins the byte form of the identity record from both sides: encode is checked against
 * hand-written hex, decode against the fields it yields or the exact text of its error. One sample
 * record runs through the encoding, round-trip and field-order checks, so a change to it must be
 * matched in the hex constants. The last test covers the size cap, at the limit and beyond it.
 */
#include "protocol/src/keeper/identity/identity.h"

#include <gtest/gtest.h>

#include "protocol/tests/test_util.h"

namespace zarnu_protocol::keeper::identity {
namespace {

using testing::H;
using testing::hex;

Identity record(bool relay) {
  Identity id;
  id.set_addr("/ip4/1.2.3.4/tcp/4001");
  id.set_relay(relay);
  id.set_id("12D3");
  id.set_params("\x01\x02");
  return id;
}

// Tag, length, then bytes: 0a is field 1 with wire type 2 (1 << 3 | 2), and 15 is 21, the length
// of the address text.
constexpr const char* kAddr = "0a15 2f6970342f312e322e332e342f7463702f34303031";
constexpr const char* kId = "1a04 31324433";
constexpr const char* kParams = "2202 0102";

TEST(KeeperIdentity, EncodesOnlyFieldsAwayFromTheirDefault) {
  EXPECT_EQ(hex(encode(record(false))), hex(H(std::string(kAddr) + kId + kParams)));
  // 1001 is field 2 as a varint holding 1; it sits between addr and id because fields are written
  // in number order.
  EXPECT_EQ(hex(encode(record(true))), hex(H(std::string(kAddr) + "1001" + kId + kParams)));
  EXPECT_EQ(hex(encode(Identity{})), "");

  for (bool relay : {false, true}) {
    auto back = decode(encode(record(relay)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->addr(), "/ip4/1.2.3.4/tcp/4001");
    EXPECT_EQ(back->relay(), relay);
    EXPECT_EQ(back->id(), "12D3");
    EXPECT_EQ(back->params(), "\x01\x02");
  }
}

TEST(KeeperIdentity, Decodes) {
  auto empty = decode({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->addr(), "");
  EXPECT_FALSE(empty->relay());
  EXPECT_EQ(empty->id(), "");
  EXPECT_EQ(empty->params(), "");

  // A field the record does not define is ignored; the last of a repeated
  // field wins; fields come in any order.
  auto extra = decode(H(std::string(kParams) + "2a03 616263" + kAddr + "1001 1a01 78" + kId));
  ASSERT_TRUE(extra.ok());
  // Field 5 (tag 2a) is dropped and the id "x" gives way to the later "12D3", so encoding again
  // yields the plain record.
  EXPECT_EQ(hex(encode(*extra)), hex(encode(record(true))));

  struct Case {
    const char* what;
    const char* hex;
    const char* text;
  };
  // The cut-short cases: 2205 announces five bytes and brings one, and 80 has its continuation bit
  // set with no byte after it.
  const Case faults[] = {
      {"addr not UTF-8", "0a01ff", "Identity.addr: invalid string value: data is not UTF-8 encoded"},
      {"id not UTF-8", "1a02c0af", "Identity.id: invalid string value: data is not UTF-8 encoded"},
      {"relay with the wrong wire type", "1200",
       "Identity.relay: invalid wire type: LengthDelimited (expected Varint)"},
      {"params cut short", "2205 01", "Identity.params: buffer underflow"},
      {"relay varint cut short", "1080", "Identity.relay: invalid varint"},
  };
  for (const auto& c : faults) {
    auto result = decode(H(c.hex));
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().message(), std::string("failed to decode Protobuf message: ") + c.text) << c.what;
  }
}

// An addr of `size` bytes: a record of size + 4 bytes (tag, three bytes of
// length) from 16 KiB on.
Identity with_addr_of(std::size_t size) {
  Identity id;
  id.set_addr(std::string(size, 'a'));
  return id;
}

TEST(KeeperIdentity, ARecordLongerThanTheCapIsRefused) {
  const auto at_cap = encode(with_addr_of(kMaxBytes - 4));
  ASSERT_EQ(at_cap.size(), kMaxBytes);
  auto fits = decode(at_cap);
  ASSERT_TRUE(fits.ok()) << fits.error().message();
  EXPECT_EQ(fits->addr().size(), kMaxBytes - 4);

  // Sizes 65537 and 655360: one byte past the cap, and far past it with the length still taking
  // three bytes.
  for (const std::size_t size : {kMaxBytes + 1, 10 * kMaxBytes}) {
    const auto over = encode(with_addr_of(size - 4));
    ASSERT_EQ(over.size(), size);
    auto refused = decode(over);
    ASSERT_FALSE(refused.ok()) << size;
    EXPECT_EQ(refused.error().message(), "failed to decode Protobuf message: Identity longer than 65536 bytes");
  }
}

}  // namespace
}  // namespace zarnu_protocol::keeper::identity
