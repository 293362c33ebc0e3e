/*
 * Checks the JSON reader through parse, which builds a whole value or reports an error with line
 * and column, and through Reader::skip_value, which passes over one value and returns its source
 * text. The second argument of parse decides whether a repeated key is accepted.
 */
#include "common/src/json_reader.h"

#include <gtest/gtest.h>

namespace zarnu_common::json {
namespace {

TEST(JsonReader, RepeatedKeysAreTheCallersChoice) {
  auto last = parse(R"({"a":1,"b":{"c":2},"a":3})", true);
  ASSERT_TRUE(last.ok());
  // The later value replaces the earlier one.
  EXPECT_EQ((*last)["a"], 3);
  auto refused = parse(R"({"a":1,"a":3})", false);
  ASSERT_FALSE(refused.ok());
  // Column 12 is the second value, the 3, not the repeated key at columns 8 to 10.
  EXPECT_EQ(refused.error().text(), "duplicate field `a` at line 1 column 12");
}

TEST(JsonReader, StringsAndNumbers) {
  auto v = parse(R"(["\u00e9\ud83d\ude00\n", -0, 18446744073709551615, -9223372036854775808, 1.25e2])", false);
  ASSERT_TRUE(v.ok()) << v.error().text();
  // The surrogate pair joins into one code point: 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, four
  // bytes in UTF-8.
  EXPECT_EQ((*v)[0], "\xc3\xa9\xf0\x9f\x98\x80\n");
  // This is 2^64 - 1, too large for a signed 64-bit integer, so it must be kept as unsigned to
  // stay exact.
  EXPECT_EQ((*v)[2].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ((*v)[3].get<std::int64_t>(), INT64_MIN);
  EXPECT_DOUBLE_EQ((*v)[4].get<double>(), 125.0);

  // Both surrogate cases stop at column 7, the last hex digit: neither half is accepted without
  // its partner.
  const std::pair<const char*, const char*> bad[] = {
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 7"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
  };
  for (const auto& [text, error] : bad) {
    auto r = parse(text, false);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().text(), error) << text;
  }
}

TEST(JsonReader, StructureRefusals) {
  // Input that ends early is reported at its last byte, so "[1," gives column 3. Of the 129 open
  // brackets the 128th is refused, before the missing closing brackets can be noticed.
  const std::pair<std::string, const char*> bad[] = {
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,", "EOF while parsing a list at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1,)", "EOF while parsing an object at line 1 column 7"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1}})", "trailing characters at line 1 column 8"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {std::string(129, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& [text, error] : bad) {
    auto r = parse(text, false);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().text(), error) << text;
  }
}

TEST(JsonReader, SkipValueReturnsItsText) {
  Reader r(R"(  {"a": [1, "x", {"b": null}]} , 2)");
  // The text comes back verbatim, inner spaces included, but without the blanks around it or the
  // ", 2" that follows.
  EXPECT_EQ(r.skip_value(), R"({"a": [1, "x", {"b": null}]})");
}

}  // namespace
}  // namespace zarnu_common::json
