#include "common/src/random.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace zarnu_common {
namespace {

TEST(RandomAlphanumeric, GivesTheLengthAskedInLettersAndDigitsDrawnEvenly) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Lengths below, at and beyond one buffer of drawn bytes.
  for (std::size_t length : {0u, 1u, 8u, 56u, 57u, 64u, 200u}) {
    const auto text = random_alphanumeric(length);
    EXPECT_EQ(text.size(), length);
    EXPECT_EQ(text.find_first_not_of(alphabet), std::string::npos) << text;
  }
  EXPECT_NE(random_alphanumeric(32), random_alphanumeric(32));

  // 1,000 of each letter expected; the bounds lie ten standard deviations
  // out, while a letter drawn twice as often (an uneven mapping of the
  // bytes) or never (a short alphabet) falls far outside them.
  std::map<char, int> seen;
  for (int i = 0; i < 1000; ++i) {
    for (char c : random_alphanumeric(62)) ++seen[c];
  }
  EXPECT_EQ(seen.size(), alphabet.size());
  for (auto [letter, count] : seen) {
    EXPECT_GT(count, 690) << letter;
    EXPECT_LT(count, 1310) << letter;
  }
}

}  // namespace
}  // namespace zarnu_common
