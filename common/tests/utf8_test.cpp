/*
 * Checks that complete_prefix returns how many leading bytes of a text are left once a character
 * cut off at its end is dropped.
 */
#include "common/src/utf8.h"

#include <gtest/gtest.h>

namespace zarnu_common::utf8 {
namespace {

TEST(Utf8, CompletePrefixLeavesOutOnlyACharacterCutAtTheEnd) {
  struct Case {
    const char* name;
    std::string text;
    // Counted in bytes: in "ab\xf0\x9f\x98" the lead f0 calls for four bytes and three are there,
    // so 2 remain.
    std::size_t expected;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"whole two-byte", "a\xc3\xa9", 3},
      {"two-byte cut after its lead", "a\xc3", 1},
      {"whole three-byte", "a\xe2\x82\xac", 4},
      {"three-byte cut after two", "a\xe2\x82", 1},
      {"whole four-byte", "\xf0\x9f\x98\x80", 4},
      {"four-byte cut after three", "ab\xf0\x9f\x98", 2},
      // Not text in any case: nothing is held back for it.
      {"stray continuation bytes", "a\x80\x80\x80\x80", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(complete_prefix(c.text), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zarnu_common::utf8
