/*
 * Compares the debug text of strings, optionals, vectors and named records with the exact expected
 * output. Strings inside a record or wrapper appear in the same quoted form that the first test
 * checks alone.
 */
#include "common/src/debug_text.h"

#include <gtest/gtest.h>

namespace zarnu_common::debug {
namespace {

TEST(DebugText, QuotedEscapes) {
  // \xe2\x80\x8b decodes to U+200B, which is invisible and so is escaped, while the printable é
  // and € stay as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"/", R"("/")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xe2\x80\x8b", R"("\u{200b}")"},
      {"\xff", R"("\u{fffd}")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug::quoted(in), out);
}

TEST(DebugText, Records) {
  EXPECT_EQ(Record("FilesLs").field("path", std::string("/")).str(), R"(FilesLs { path: "/" })");
  // A record without fields prints its bare name, with no braces.
  EXPECT_EQ(Record("Success").str(), "Success");
  EXPECT_EQ(wrapped("Failure", std::string("[E00000] unexpected command")),
            R"(Failure("[E00000] unexpected command"))");
  EXPECT_EQ(of(std::optional<std::string>()), "None");
  EXPECT_EQ(of(std::optional<std::string>("x")), R"(Some("x"))");
  EXPECT_EQ(of(std::vector<int>{1, 2}), "[1, 2]");
  EXPECT_EQ(Record("R").field("a", 1).field("b", true).str(), "R { a: 1, b: true }");
}

}  // namespace
}  // namespace zarnu_common::debug
