// The RSA keys of passes: their compact byte form, the sealing of verdicts
// and what a wrong key or altered bytes give.
#include "protocol/src/client/rsa/rsa.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "protocol/tests/test_util.h"

namespace zarnu_protocol::client::rsa {
namespace {

using testing::H;
using testing::hex;
namespace compact = zarnu_common::compact;

// One key pair for the whole file: each takes a prime search.
const PrivateKey& key() {
  // Made on the first call and shared by the tests that follow, so a test that needs a damaged key
  // has to alter a copy.
  static const PrivateKey k = generate_blocking();
  return k;
}

TEST(RsaNumber, DigitsFollowTheWordRule) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> words;
    const char* form;
  };
  // Words are 64 bits, lowest first. The form is a little-endian 64-bit count of 32-bit digits,
  // then the digits, each little-endian. Only the top word may shrink to one digit, and only below
  // 0xFFFFFFFF. For {5, 1} the 5 gives 05000000 00000000 and the 1 gives 01000000, so the count is
  // 3.
  const Case cases[] = {
      {"zero is a count of 0", {}, "0000000000000000"},
      {"one word below 0xFFFFFFFF gives its low half", {65537}, "0100000000000000 01000100"},
      {"0xFFFFFFFE is still one digit", {0xFFFFFFFEu}, "0100000000000000 feffffff"},
      {"0xFFFFFFFF itself gives both halves", {0xFFFFFFFFu}, "0200000000000000 ffffffff 00000000"},
      {"2^32 gives both halves", {0x100000000u}, "0200000000000000 00000000 01000000"},
      {"lower words always give both halves", {5, 1}, "0300000000000000 05000000 00000000 01000000"},
      {"a full top word", {0, 0x8000000000000001u}, "0400000000000000 00000000 00000000 01000000 00000080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const BigUint number{c.words};
    EXPECT_EQ(hex(compact::to_bytes(number)), hex(H(c.form)));
    auto back = compact::from_bytes<BigUint>(H(c.form));
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, number);
  }
}

TEST(RsaNumber, ZeroDigitsAtTheTopReadAsTheSameNumber) {
  // Not what the writer makes, but the same number.
  auto number = compact::from_bytes<BigUint>(H("0300000000000000 07000000 00000000 00000000"));
  ASSERT_TRUE(number.ok());
  // The digits 7, 0, 0 fill two words, and the upper one, being zero, is dropped. Numbers compare
  // by their words, so without this the same value could read as unequal.
  EXPECT_EQ(number->words, std::vector<std::uint64_t>{7});
}

TEST(RsaKeyForm, GeneratedKeysHaveTheirSizesAndRoundTrip) {
  const auto& k = key();
  EXPECT_EQ(k.e.words, std::vector<std::uint64_t>{65537});
  // 32 words of 64 bits are 2048 bits; the next check needs the top bit set, so the modulus has
  // its full length.
  ASSERT_EQ(k.n.words.size(), 32u);
  EXPECT_GE(k.n.words.back(), 0x8000000000000000u) << "a 2048-bit modulus";
  ASSERT_EQ(k.primes.size(), 2u);

  const auto pub = compact::to_bytes(k.public_key());
  // 8 bytes of count and 256 of digits for n, then 8 of count and 4 for the single digit of e.
  ASSERT_EQ(pub.size(), 276u);
  EXPECT_EQ(hex(std::span(pub).first(8)), "4000000000000000") << "64 digits of n";
  EXPECT_EQ(hex(std::span(pub).last(12)), "010000000000000001000100") << "e = 65537 as one digit";
  auto pub_back = compact::from_bytes<PublicKey>(pub);
  ASSERT_TRUE(pub_back.ok());
  EXPECT_EQ(*pub_back, k.public_key());

  const auto secret = compact::to_bytes(k);
  auto secret_back = compact::from_bytes<PrivateKey>(secret);
  ASSERT_TRUE(secret_back.ok()) << secret_back.error().message;
  EXPECT_EQ(*secret_back, k);
  // Writing the key that was read gives the same bytes, so a stored key does not change by being
  // loaded and saved.
  EXPECT_EQ(compact::to_bytes(*secret_back), secret);
}

TEST(RsaKeyForm, ReadersRefuseCountsBeyondTheBytesAndWrongPrimeCounts) {
  const auto secret = compact::to_bytes(key());
  std::vector<std::uint8_t> three_primes = secret;
  // n, e, d come first; the prime count follows them.
  compact::Reader r(secret);
  (void)BigUint::read(r);
  (void)BigUint::read(r);
  (void)BigUint::read(r);
  // Reading the three numbers gives the offset of the prime count without assuming how many digits
  // each of them took.
  const auto at = r.consumed();
  // The count is little-endian, so changing its first byte turns 2 into 3.
  three_primes[at] = 3;

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool is_private;
    const char* message;
  };
  // The byte 0x40 at the top of the count makes it 2^62. At 4 bytes a digit that product wraps to
  // 0 in 64 bits, so a check that multiplied would let it through. In "need 20, got 12" both
  // figures are totals from the start: n took 12 bytes and the count of e needs 8 more.
  const Case cases[] = {
      {"empty", {}, false, "not enough bytes (need 8, got 0)"},
      {"a count of 2^62 digits is refused before anything is allocated", H("0000000000000040 01000000"), false,
       "not enough bytes (number of 4611686018427387904 digits, 4 bytes left)"},
      {"a count one digit over the bytes", H("0200000000000000 01000000"), false,
       "not enough bytes (number of 2 digits, 4 bytes left)"},
      {"n without e", H("0100000000000000 01000000"), false, "not enough bytes (need 20, got 12)"},
      {"a private key cut after d", std::vector<std::uint8_t>(secret.begin(), secret.begin() + at), true,
       "not enough bytes"},
      {"a private key with three primes", three_primes, true, "a private key holds 2 primes, not 3"},
      {"a private key cut inside its last prime", std::vector<std::uint8_t>(secret.begin(), secret.end() - 1), true,
       "not enough bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each lambda is called on the spot, and the flag picks the key type to read. A read that
    // succeeds gives an empty string, which then fails the comparison below.
    const auto message = c.is_private ? [&] {
      auto read = compact::from_bytes<PrivateKey>(c.bytes);
      return read.ok() ? std::string() : read.error().message;
    }()
                                      : [&] {
                                          auto read = compact::from_bytes<PublicKey>(c.bytes);
                                          return read.ok() ? std::string() : read.error().message;
                                        }();
    // rfind with position 0 can match only at the start, so this is a prefix test; some rows give
    // just the beginning of the text.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
  }
}

TEST(RsaKeyForm, TrailingBytesAreIgnored) {
  auto pub = compact::to_bytes(key().public_key());
  pub.push_back(0xAA);
  auto read = compact::from_bytes<PublicKey>(pub);
  // Reading stops at the end of the value without an error, so a caller that cares about leftover
  // bytes has to check for them itself.
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, key().public_key());
}

TEST(RsaSealing, SealedBytesAreTheModulusLongAndOpenWithTheKey) {
  // 245 is the longest message that fits: the 256 bytes of the modulus less 11 for padding. The
  // empty message is valid as well and opens to an empty vector.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{245}}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> message(size, 0x5A);
    auto sealed = encrypt(key().public_key(), message);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message;
    EXPECT_EQ(sealed->size(), 256u);
    auto again = encrypt(key().public_key(), message);
    ASSERT_TRUE(again.ok());
    // Equal messages give different sealed bytes, so sealed bytes cannot be compared to find out
    // whether their contents are the same.
    EXPECT_NE(*sealed, *again) << "fresh padding every time";
    auto opened = decrypt(key(), *sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_EQ(*opened, message);
  }
}

TEST(RsaSealing, RefusalsCarryTheLibrarysReason) {
  // One byte over the longest message that fits.
  const std::vector<std::uint8_t> too_long(246, 1);
  auto sealed = encrypt(key().public_key(), too_long);
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().message, "data too large for key size");

  struct Case {
    const char* what;
    PublicKey key;
  };
  // The even modulus has the usual 32 words, so its size is not what gets it refused. In the last
  // row the modulus is 65535, just below the exponent 65537.
  const Case cases[] = {
      {"zero modulus", PublicKey{BigUint{}, key().e}},
      {"even modulus", PublicKey{BigUint{std::vector<std::uint64_t>(32, 2)}, key().e}},
      {"exponent above the modulus", PublicKey{BigUint{{0xFFFF}}, key().e}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = encrypt(c.key, std::vector<std::uint8_t>{1});
    ASSERT_FALSE(refused.ok());
    // Only the presence of a reason is checked here, not its wording.
    EXPECT_FALSE(refused.error().message.empty());
  }
}

TEST(RsaSealing, AnotherKeyOrBadLengthsGiveTheOneText) {
  const auto other = generate_blocking();
  auto sealed = encrypt(key().public_key(), std::vector<std::uint8_t>(40, 7));
  ASSERT_TRUE(sealed.ok());
  // Empty, one byte short, one byte long, and the right length with a value above the modulus.
  // Each has to give the same text as a wrong key, so the message does not tell a caller which of
  // these happened.
  const std::vector<std::vector<std::uint8_t>> inputs = {
      {}, std::vector<std::uint8_t>(255, 1), std::vector<std::uint8_t>(257, 1), std::vector<std::uint8_t>(256, 0xFF)};
  auto wrong = decrypt(other, *sealed);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, kDecryptionError);
  for (const auto& input : inputs) {
    auto opened = decrypt(key(), input);
    ASSERT_FALSE(opened.ok()) << input.size();
    EXPECT_EQ(opened.error().message, kDecryptionError);
  }
}

TEST(RsaSealing, AStoredKeyThatDoesNotHoldTogetherFailsToDecrypt) {
  // Sealed with the intact public key, so the failures below come from the altered private key
  // alone.
  auto sealed = encrypt(key().public_key(), std::vector<std::uint8_t>(10, 1));
  ASSERT_TRUE(sealed.ok());
  struct Case {
    const char* what;
    void (*alter)(PrivateKey&);
  };
  // Flipping bit 1 of d keeps it odd and as long as before, so only its value is wrong. The zero
  // rows have to end in an error like the others, not in a crash.
  const Case cases[] = {
      {"altered d", [](PrivateKey& k) { k.d.words[0] ^= 2; }},
      {"the same prime twice", [](PrivateKey& k) { k.primes[1] = k.primes[0]; }},
      {"a zero prime", [](PrivateKey& k) { k.primes[0] = BigUint{}; }},
      {"a zero modulus", [](PrivateKey& k) { k.n = BigUint{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, since key() is shared with the other tests.
    auto broken = key();
    c.alter(broken);
    auto opened = decrypt(broken, *sealed);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message, kDecryptionError);
  }
}

TEST(RsaGeneration, RunsOnTheBlockingPoolNotTheCallersThread) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::pair<PrivateKey, bool>> {
        // The runtime thread keeps turning while the key is made elsewhere.
        bool turned = false;
        // Only the thread inside io.run() can run this handler, and it gets to it only while the
        // coroutine is suspended. Had generate() done its search on that thread without
        // suspending, turned would still be false at co_return.
        boost::asio::post(io, [&] { turned = true; });
        auto made = co_await generate();
        co_return std::pair{std::move(made), turned};
      },
      boost::asio::use_future);
  // This has to come before get(): no other thread drives io, so waiting on the future first would
  // never end.
  io.run();
  auto [made, turned] = future.get();
  EXPECT_TRUE(turned);
  EXPECT_EQ(compact::to_bytes(made.public_key()).size(), 276u);
}

}  // namespace
}  // namespace zarnu_protocol::client::rsa
