// Header fields: Range, Destination, Depth, Overwrite, dates and the
// HTTP preconditions.
#include "webdav/src/dav/headers.h"

#include <gtest/gtest.h>

#include <variant>

namespace zarnu_webdav::dav {
namespace {

namespace http = boost::beast::http;
using Kind = RangeAnswer::Kind;

TEST(Headers, RangeTable) {
  struct Case {
    const char* value;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first = 0, last = 0;
  };
  const Case cases[] = {
      {"bytes=0-9", 100, Kind::Part, 0, 9},
      {"bytes=90-", 100, Kind::Part, 90, 99},
      {"bytes=-10", 100, Kind::Part, 90, 99},
      {"bytes=-200", 100, Kind::Part, 0, 99},
      {"bytes=95-200", 100, Kind::Part, 95, 99},
      {"bytes = 3 - 4", 100, Kind::Whole},
      {"Bytes=3-4", 100, Kind::Part, 3, 4},
      {"ByteS=", 5, Kind::Whole},
      {"bytes=99-99", 100, Kind::Part, 99, 99},
      {"bytes=100-", 100, Kind::Unsatisfiable},
      {"bytes=100-200", 100, Kind::Unsatisfiable},
      {"bytes=-0", 100, Kind::Unsatisfiable},
      {"bytes=0-", 0, Kind::Unsatisfiable},
      {"bytes=-5", 0, Kind::Unsatisfiable},
      // Ignored: the whole content.
      {"bytes=5-1", 100, Kind::Whole},
      {"bytes=0-1,5-6", 100, Kind::Whole},
      {"items=0-1", 100, Kind::Whole},
      {"bytes=abc", 100, Kind::Whole},
      {"bytes=-", 100, Kind::Whole},
      {"bytes=+1-2", 100, Kind::Whole},
      {"bytes=18446744073709551616-", 100, Kind::Whole},
      {"bytes=0-18446744073709551615", 100, Kind::Part, 0, 99},
      {"", 100, Kind::Whole},
  };
  for (const auto& c : cases) {
    const auto answer = parse_range(c.value, c.size);
    EXPECT_EQ(answer.kind, c.kind) << c.value;
    if (c.kind == Kind::Part) {
      EXPECT_EQ(answer.range.first, c.first) << c.value;
      EXPECT_EQ(answer.range.last, c.last) << c.value;
    }
  }
}

TEST(Headers, DestinationTable) {
  struct Case {
    const char* value;
    const char* host;
    std::variant<const char*, DestinationError> expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8081/a", "127.0.0.1:8081", "/a"},
      {"HTTP://127.0.0.1:8081/a%20b/", "127.0.0.1:8081", "/a b"},
      {"http://LOCALHOST:8081/x", "localhost:8081", "/x"},
      {"http://127.0.0.1:8081", "127.0.0.1:8081", "/"},
      {"http://127.0.0.1:8081?q", "127.0.0.1:8081", "/"},
      {"/abs/path", "127.0.0.1:8081", "/abs/path"},
      {"http://127.0.0.1/a", "127.0.0.1", "/a"},
      {"http://127.0.0.1:80/a", "127.0.0.1", "/a"},
      // Another authority than the request's, or another scheme.
      {"http://localhost:8081/a", "127.0.0.1:8081", DestinationError::Foreign},
      {"http://evil.example:8081/a", "127.0.0.1:8081", DestinationError::Foreign},
      {"http://127.0.0.1:9999/a", "127.0.0.1:8081", DestinationError::Foreign},
      {"https://127.0.0.1:8081/a", "127.0.0.1:8081", DestinationError::Foreign},
      {"ftp://127.0.0.1:8081/a", "127.0.0.1:8081", DestinationError::Foreign},
      {"http://user@127.0.0.1:8081/a", "127.0.0.1:8081", DestinationError::Foreign},
      {"http:///a", "127.0.0.1:8081", DestinationError::Foreign},
      // Without a Host: one of our own names at our port.
      {"http://localhost:8081/a", "", "/a"},
      {"http://[::1]:8081/a", "", "/a"},
      {"http://evil.example:8081/a", "", DestinationError::Foreign},
      // Paths that name nothing, and no URI at all.
      {"http://127.0.0.1:8081/a%2Fb", "127.0.0.1:8081", DestinationError::Malformed},
      {"http://127.0.0.1:8081/../etc", "127.0.0.1:8081", DestinationError::Malformed},
      {"/a/%zz", "127.0.0.1:8081", DestinationError::Malformed},
      {"relative/path", "127.0.0.1:8081", DestinationError::Malformed},
      {"", "127.0.0.1:8081", DestinationError::Malformed},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_destination(c.value, c.host, 8081);
    if (const auto* path = std::get_if<const char*>(&c.expected)) {
      ASSERT_TRUE(parsed) << c.value;
      EXPECT_EQ(parsed->path, *path) << c.value;
    } else {
      ASSERT_FALSE(parsed) << c.value;
      EXPECT_EQ(parsed.error(), std::get<DestinationError>(c.expected)) << c.value;
    }
  }
}

TEST(Headers, DepthAndOverwrite) {
  http::fields fields;
  EXPECT_EQ(*parse_depth(fields, Depth::Infinity), Depth::Infinity);
  EXPECT_EQ(*parse_overwrite(fields), true);
  const std::pair<const char*, std::optional<Depth>> depths[] = {
      {"0", Depth::Zero},  {"1", Depth::One},  {"infinity", Depth::Infinity}, {"Infinity", Depth::Infinity},
      {"2", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt}};
  for (const auto& [text, depth] : depths) {
    fields.set(http::field::depth, text);
    const auto parsed = parse_depth(fields, Depth::Zero);
    EXPECT_EQ(parsed.ok(), depth.has_value()) << text;
    if (depth && parsed) {
      EXPECT_EQ(*parsed, *depth) << text;
    }
  }
  const std::pair<const char*, std::optional<bool>> overwrites[] = {
      {"T", true}, {"F", false}, {"f", false}, {"yes", std::nullopt}, {"", std::nullopt}};
  for (const auto& [text, value] : overwrites) {
    fields.set(http::field::overwrite, text);
    const auto parsed = parse_overwrite(fields);
    EXPECT_EQ(parsed.ok(), value.has_value()) << text;
    if (value && parsed) {
      EXPECT_EQ(*parsed, *value) << text;
    }
  }
}

TEST(Headers, TimeoutTable) {
  using std::chrono::seconds;
  const seconds longest(3600);
  http::fields fields;
  EXPECT_EQ(*parse_timeout(fields, longest), longest);
  const std::pair<const char*, std::optional<seconds>> cases[] = {
      {"Second-60", seconds(60)},
      {"second-60", seconds(60)},
      {"Infinite", longest},
      {"Infinite, Second-4100000000", longest},
      {"Second-4100000000", longest},
      {"Second-99999999999999999999999", longest},
      {"Second-3600", longest},
      {"Second-0", seconds(1)},
      {"Extension-1, Second-5", seconds(5)},
      {" Second-7 ,Infinite", seconds(7)},
      {"Second-", std::nullopt},
      {"Second--5", std::nullopt},
      {"Second-5s", std::nullopt},
      {"Second 5", std::nullopt},
      {"", std::nullopt},
      {"Forever", std::nullopt},
  };
  for (const auto& [text, granted] : cases) {
    fields.set(http::field::timeout, text);
    const auto parsed = parse_timeout(fields, longest);
    EXPECT_EQ(parsed.ok(), granted.has_value()) << text;
    if (granted && parsed) {
      EXPECT_EQ(*parsed, *granted) << text;
    }
  }
}

TEST(Headers, Dates) {
  const Time time = std::chrono::system_clock::from_time_t(784111777);
  EXPECT_EQ(http_date(time), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(rfc3339_date(time), "1994-11-06T08:49:37Z");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), time);
  for (const char* bad :
       {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT", "", "garbage"}) {
    EXPECT_FALSE(parse_http_date(bad)) << bad;
  }
}

// A CID is text from a member: whatever it holds, the tag stays one
// header value, and different CIDs keep different tags.
TEST(Headers, EntityTagsHoldOnlyWhatATagMay) {
  const std::pair<std::string_view, const char*> tags[] = {
      {"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG", "\"7-QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG\""},
      {"x\"\r\nX-Injected: 1", "\"7-x%22%0D%0AX-Injected:%201\""},
      {"a%22", "\"7-a%2522\""},
      {std::string_view("\0\x7f\xff", 3), "\"7-%00%7F%FF\""},
  };
  for (const auto& [cid, tag] : tags) EXPECT_EQ(entity_tag(7, cid), tag);
}

TEST(Headers, PreconditionTable) {
  const Time t = std::chrono::system_clock::from_time_t(784111777);
  const Validators file{"\"7-QmA\"", t};
  struct Case {
    std::vector<std::pair<http::field, const char*>> fields;
    bool exists;
    bool get_or_head;
    Precondition expected;
  };
  const char* at = "Sun, 06 Nov 1994 08:49:37 GMT";
  const char* before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const Case cases[] = {
      {{}, true, true, Precondition::Pass},
      {{}, false, false, Precondition::Pass},
      {{{http::field::if_match, "\"7-QmA\""}}, true, false, Precondition::Pass},
      {{{http::field::if_match, "\"1-x\", \"7-QmA\""}}, true, false, Precondition::Pass},
      {{{http::field::if_match, "\"7-QmB\""}}, true, false, Precondition::Failed},
      {{{http::field::if_match, "W/\"7-QmA\""}}, true, false, Precondition::Failed},
      {{{http::field::if_match, "*"}}, true, false, Precondition::Pass},
      {{{http::field::if_match, "*"}}, false, false, Precondition::Failed},
      {{{http::field::if_none_match, "*"}}, true, false, Precondition::Failed},
      {{{http::field::if_none_match, "*"}}, true, true, Precondition::NotModified},
      {{{http::field::if_none_match, "*"}}, false, false, Precondition::Pass},
      {{{http::field::if_none_match, "W/\"7-QmA\""}}, true, true, Precondition::NotModified},
      {{{http::field::if_none_match, "\"7-QmB\""}}, true, true, Precondition::Pass},
      {{{http::field::if_modified_since, at}}, true, true, Precondition::NotModified},
      {{{http::field::if_modified_since, before}}, true, true, Precondition::Pass},
      {{{http::field::if_modified_since, at}}, true, false, Precondition::Pass},
      {{{http::field::if_modified_since, at}, {http::field::if_none_match, "\"x\""}}, true, true, Precondition::Pass},
      {{{http::field::if_unmodified_since, before}}, true, false, Precondition::Failed},
      {{{http::field::if_unmodified_since, at}}, true, false, Precondition::Pass},
      {{{http::field::if_unmodified_since, before}, {http::field::if_match, "\"7-QmA\""}},
       true,
       false,
       Precondition::Pass},
      {{{http::field::if_unmodified_since, "not a date"}}, true, false, Precondition::Pass},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    http::fields fields;
    for (const auto& [name, value] : cases[i].fields) fields.insert(name, value);
    const auto current = cases[i].exists ? std::optional<Validators>(file) : std::nullopt;
    EXPECT_EQ(evaluate_preconditions(fields, current, cases[i].get_or_head), cases[i].expected) << "case " << i;
  }

  http::fields fields;
  EXPECT_TRUE(if_range_holds(fields, file));
  for (const auto& [value, holds] : std::vector<std::pair<const char*, bool>>{
           {"\"7-QmA\"", true}, {"\"7-QmB\"", false}, {"W/\"7-QmA\"", false}, {at, true}, {before, false}}) {
    fields.set(http::field::if_range, value);
    EXPECT_EQ(if_range_holds(fields, file), holds) << value;
  }
}

}  // namespace
}  // namespace zarnu_webdav::dav
