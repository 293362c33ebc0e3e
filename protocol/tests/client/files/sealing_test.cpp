/*
 * Pins how file content is cut into chunks and sealed: the nonce made from key and index, the
 * sealed bytes, and the size arithmetic. A sealed chunk is as long as its plaintext plus a 16-byte
 * tag, and it opens only with the key and index it was sealed with. The tests need no node, and
 * apart from the last one they use fixed keys, so their results repeat.
 */
#include "protocol/src/client/files/sealing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace zarnu_protocol::client::files::sealing {
namespace {

// Counts up from `first`, so key_of(1) is 1, 2, 3 and so on, and keys with different starts differ
// in all their bytes.
Key key_of(std::uint8_t first) {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

TEST(Sealing, ChunkZeroUsesTheKeysFirstTwelveBytesAndLaterChunksXorTheirIndex) {
  const Key key = key_of(1);
  const Nonce zero = chunk_nonce(key, 0);
  EXPECT_TRUE(std::equal(zero.begin(), zero.end(), key.begin()));
  // The index has eight different bytes, so a wrong byte order in the nonce would show.
  const Nonce other = chunk_nonce(key, 0x0102030405060708ULL);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(other[i], key[i]);
  // Bytes 4..11 carry the index little-endian.
  const std::uint8_t index_bytes[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(other[4 + i], key[4 + i] ^ index_bytes[i]) << i;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char shifted right would index before the start of
  // `digits`.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Sealed chunks as stored content holds them: whatever seals and opens
// them must give these bytes, or content sealed before would not open.
TEST(Sealing, PinnedChunksStayTheSame) {
  struct Case {
    std::uint64_t index;
    std::string plain;
    const char* sealed;
  };
  // An empty chunk still seals to its tag, 32 hex digits. The same text at index 0 and 3 gives
  // different bytes, since the index enters the nonce.
  const Case cases[] = {
      {0, "", "923eba6d36b92f973004480f2f5f3917"},
      {0, "Zarnu seals each chunk of a file",
       "92153f022dfc23fabb4533aaaaadab00560b587068d45f2f1ef1ca2f6b81603bceec8d4cb31a4806fb2aba95f5dc04d4"},
      {3, "Zarnu seals each chunk of a file",
       "ffa4af3dd71431fcfadf9900c0ecf0b443e0a7dc69efeced757183e0cdd679b2b3532bea7f6a584874ae565676caa8de"},
  };
  const Key key = key_of(1);
  for (const auto& c : cases) {
    const auto sealed = seal(key, c.index, c.plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hex(*sealed), c.sealed) << c.index << " " << c.plain;
  }
}

TEST(Sealing, RoundTripsAtEveryChunkLengthThatMatters) {
  const Key key = key_of(7);
  for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1}, kChunkSize - 1, kChunkSize}) {
    std::string plain(length, '\0');
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 31 + 5);
    const auto sealed = seal(key, 3, plain);
    ASSERT_TRUE(sealed) << length;
    EXPECT_EQ(sealed->size(), length + kTagSize);
    const auto opened = open(key, 3, *sealed);
    ASSERT_TRUE(opened) << length;
    EXPECT_EQ(*opened, plain);
  }
  // One byte more than a chunk is refused, not split: cutting content into chunks is up to the
  // caller.
  EXPECT_FALSE(seal(key, 0, std::string(kChunkSize + 1, 'x')));
}

TEST(Sealing, EqualChunksAtDifferentPlacesDoNotShareCiphertext) {
  const Key key = key_of(9);
  const std::string plain(4096, 'a');
  const auto first = seal(key, 0, plain);
  const auto second = seal(key, 1, plain);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

TEST(Sealing, RefusesWhatWasNotSealedHereAsItIs) {
  const Key key = key_of(3);
  const auto sealed = seal(key, 2, "some content");
  ASSERT_TRUE(sealed);
  struct Case {
    const char* what;
    Key key;
    std::uint64_t index;
    std::string bytes;
  };
  // The first byte belongs to the ciphertext and the last to the tag, so these two copies damage
  // one part each.
  std::string flipped = *sealed;
  flipped[0] ^= 1;
  std::string bad_tag = *sealed;
  bad_tag.back() ^= 0x80;
  // The far index differs from 2 only above its low 32 bits; an index cut to 32 bits would wrongly
  // open that chunk. The last three lengths are ones no sealed chunk can have.
  const Case cases[] = {
      {"wrong key", key_of(4), 2, *sealed},
      {"moved to another chunk", key, 1, *sealed},
      {"moved far away", key, 2 + (std::uint64_t{1} << 40), *sealed},
      {"flipped ciphertext", key, 2, flipped},
      {"flipped tag", key, 2, bad_tag},
      {"cut", key, 2, sealed->substr(0, sealed->size() - 1)},
      {"shorter than a tag", key, 2, std::string(15, '\0')},
      {"empty", key, 2, std::string()},
      {"longer than a sealed chunk", key, 2, std::string(kSealedChunkSize + 1, '\0')},
  };
  for (const auto& c : cases) EXPECT_FALSE(open(c.key, c.index, c.bytes)) << c.what;
}

TEST(Sealing, SizesFollowTheChunkLayout) {
  struct Case {
    std::uint64_t plain, sealed;
  };
  // Each chunk adds 16 bytes, and a full last chunk is followed by an empty one. So kChunkSize
  // bytes take two tags, and 3000000 bytes, two full chunks and 902848 more, take three: 3000048.
  const Case cases[] = {
      {0, 16},
      {1, 17},
      {kChunkSize - 16, kChunkSize},
      {kChunkSize - 1, kSealedChunkSize - 1},
      {kChunkSize, kSealedChunkSize + 16},
      {kChunkSize + 1, kSealedChunkSize + 17},
      {3000000, 3000048},
      {3 * kChunkSize + 5, 3145797},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sealed_size(c.plain), c.sealed) << c.plain;
    EXPECT_EQ(plaintext_size(c.sealed), c.plain) << c.sealed;
  }
  // No plaintext seals to zero bytes, as even an empty file has one tag; a stored size of 0 still
  // reads as 0.
  EXPECT_EQ(plaintext_size(0), 0u);
}

// The count is the size divided by kChunkSize, rounded down, plus one. With kChunkSize + 7 bytes,
// chunk 1 holds 7 and chunk 2 does not exist, which nullopt tells apart from an empty last chunk.
TEST(Sealing, ChunkLengthsMarkTheLastChunkAsTheShortOne) {
  EXPECT_EQ(chunk_length(0, 0), 0u);
  EXPECT_EQ(chunk_length(0, 1), std::nullopt);
  EXPECT_EQ(chunk_length(kChunkSize, 0), kChunkSize);
  EXPECT_EQ(chunk_length(kChunkSize, 1), 0u);
  EXPECT_EQ(chunk_length(kChunkSize + 7, 1), 7u);
  EXPECT_EQ(chunk_length(kChunkSize + 7, 2), std::nullopt);
  EXPECT_EQ(chunk_count(0), 1u);
  EXPECT_EQ(chunk_count(kChunkSize - 1), 1u);
  EXPECT_EQ(chunk_count(kChunkSize), 2u);
}

TEST(Sealing, FreshKeysDiffer) { EXPECT_NE(fresh_key(), fresh_key()); }

}  // namespace
}  // namespace zarnu_protocol::client::files::sealing
