/*
 * Pins down the byte form that Writer produces and Reader takes back, using two small structures
 * with their own write and read. Values are written and compared byte for byte, then read back
 * whole, cut short, with bytes to spare or with an impossible count. A Reader keeps its first
 * error and gives zeros or empty values from then on, so a read function can run to its end and
 * leave the check to from_bytes.
 */
#include "common/src/compact_bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zarnu_common::compact {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A master key: one fixed array, so its form is exactly its 32 bytes.
struct MasterKey {
  std::array<std::uint8_t, 32> k{};
  void write(Writer& w) const { w.array(k); }
  static MasterKey read(Reader& r) { return MasterKey{r.array<32>()}; }
};

// A structure with every kind of field, in declaration order.
struct Mixed {
  std::uint8_t version = 0;
  std::uint32_t day = 0;
  std::int64_t delta = 0;
  std::array<std::uint8_t, 3> tag{};
  Bytes blob;
  std::vector<std::uint16_t> ports;

  // The bytes carry no field names or types, so write and read must go through the fields in the
  // same order and widths.
  void write(Writer& w) const {
    w.u8(version);
    w.u32(day);
    w.integer(delta);
    w.array(tag);
    w.bytes(blob);
    w.sequence(std::span<const std::uint16_t>(ports), [](Writer& ww, std::uint16_t p) { ww.u16(p); });
  }
  static Mixed read(Reader& r) {
    Mixed m;
    m.version = r.u8();
    // Refused at once, but reading goes on: the later reads do no harm because the first error
    // stays.
    if (r.ok() && m.version != 0) r.fail("unknown version byte " + std::to_string(m.version));
    m.day = r.u32();
    m.delta = r.integer<std::int64_t>();
    m.tag = r.array<3>();
    m.blob = r.bytes();
    m.ports = r.sequence<std::uint16_t>([](Reader& rr) { return rr.u16(); });
    return m;
  }
};

// n bytes counting up from `from`, wrapping to 0 after 255.
Bytes iota(std::size_t n, std::uint8_t from = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

TEST(CompactBytes, MasterKeyIsItsRawBytesAndIgnoresTrailingBytes) {
  MasterKey key;
  const auto src = iota(32);
  std::copy(src.begin(), src.end(), key.k.begin());
  EXPECT_EQ(to_bytes(key), src);

  auto longer = iota(40);
  auto back = from_bytes<MasterKey>(longer);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(Bytes(back->k.begin(), back->k.end()), src);

  // One byte short of the key; the message gives both the size needed and the size found.
  auto shorter = from_bytes<MasterKey>(std::span(src).first(31));
  ASSERT_FALSE(shorter.ok());
  EXPECT_EQ(shorter.error().message, "not enough bytes (need 32, got 31)");
  EXPECT_FALSE(from_bytes<MasterKey>({}).ok());
}

TEST(CompactBytes, FieldsInOrderLittleEndianWithU64Counts) {
  Mixed m{0, 0x01020304, -2, {7, 8, 9}, {0xAA, 0xBB}, {0x1234, 0xFFFF}};
  const Bytes expect = {0x00,                                            // version
                        0x04, 0x03, 0x02, 0x01,                          // day, LE
                        0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // -2 at full width
                        7,    8,    9,                                   // fixed array, raw
                        2,    0,    0,    0,    0,    0,    0,    0,     // u64 count
                        0xAA, 0xBB,                                      //
                        2,    0,    0,    0,    0,    0,    0,    0,     // u64 count
                        0x34, 0x12, 0xFF, 0xFF};
  const auto bytes = to_bytes(m);
  EXPECT_EQ(bytes, expect);

  // A byte after the last field is left unread and is no error.
  auto with_tail = bytes;
  with_tail.push_back(0x55);
  auto back = from_bytes<Mixed>(with_tail);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->day, m.day);
  EXPECT_EQ(back->delta, -2);
  EXPECT_EQ(back->tag, m.tag);
  EXPECT_EQ(back->blob, m.blob);
  EXPECT_EQ(back->ports, m.ports);
}

TEST(CompactBytes, EveryTruncationFails) {
  Mixed m{0, 19723, 5, {1, 2, 3}, {1, 2, 3, 4}, {80, 443}};
  const auto bytes = to_bytes(m);
  // Stops one short of the full length, which would succeed. The form ends in a counted sequence
  // whose count still promises two ports, so even losing the last byte is noticed.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto r = from_bytes<Mixed>(std::span(bytes).first(n));
    EXPECT_FALSE(r.ok()) << n;
  }
}

TEST(CompactBytes, CountBeyondTheInputIsRefusedWithoutAllocating) {
  Writer w;
  // A count of 2^64 - 1 with nothing after it. Added to the position 8 it would wrap round to 7
  // and seem to fit, so it has to be held against the bytes that remain.
  w.u64(~std::uint64_t{0});
  Reader r(w.view());
  EXPECT_TRUE(r.bytes().empty());
  EXPECT_FALSE(r.ok());

  // A new Reader, because the first one stays failed.
  Reader r2(w.view());
  EXPECT_TRUE(r2.sequence<std::uint32_t>([](Reader& rr) { return rr.u32(); }).empty());
  EXPECT_FALSE(r2.ok());
}

TEST(CompactBytes, FirstErrorWinsAndLaterReadsGiveZeros) {
  const Bytes input = {1, 2};
  Reader r(input);
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(r.error().message, "not enough bytes (need 4, got 2)");
  r.fail("other");
  EXPECT_EQ(r.u8(), 0u);
  EXPECT_EQ(r.error().message, "not enough bytes (need 4, got 2)");
  // The failed u32 took nothing, and the u8 after it gave 0 although the byte 1 was still there.
  EXPECT_EQ(r.consumed(), 0u);

  // Five bytes are enough for version and day but not for delta, yet the version error is the one
  // reported.
  auto refused = from_bytes<Mixed>(Bytes{5, 0, 0, 0, 0});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "unknown version byte 5");
}

TEST(CompactBytes, ReaderReportsWhatItConsumed) {
  const auto input = iota(10);
  Reader r(input);
  // The bytes 00 01 read low byte first give 0x0100; the next eight, 02 to 09, give the u64 with
  // 09 at the top.
  EXPECT_EQ(r.u16(), 0x0100);
  EXPECT_EQ(r.u64(), 0x0908070605040302ull);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.consumed(), 10u);
  EXPECT_EQ(r.remaining(), 0u);
}

}  // namespace
}  // namespace zarnu_common::compact
