/*
 * Checks which typed answers count as a yes and what shape the disclaimer text has: letter case
 * and surrounding blanks are ignored, but anything beyond a whole "y" or "yes" is refused.
 */
#include "daemon/src/disclaimer.h"

#include <gtest/gtest.h>

namespace zarnu {
namespace {

TEST(Disclaimer, Answers) {
  const std::pair<std::string, bool> cases[] = {
      {"y\n", true},
      {"Y\n", true},
      {"yes\n", true},
      {"YES\n", true},
      {" Yes\t\n", true},
      {"yes", true},
      {"\xc2\xa0y\xe3\x80\x80\n", true},  // Unicode blanks
      {"ye\n", false},
      {"yes please\n", false},
      {"n\n", false},
      {"\n", false},
      {"", false},
      {"y y\n", false},
      {"\xff y\n", false},
  };
  // The answer is printed on failure, since one loop checks the whole table.
  for (const auto& [answer, accepted] : cases) EXPECT_EQ(accepts(answer), accepted) << answer;
}

TEST(Disclaimer, TextHasElevenLines) {
  const auto text = disclaimer_text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("- No Warranty: It is provided \"as is\" with no guarantees"), std::string_view::npos);
}

}  // namespace
}  // namespace zarnu
