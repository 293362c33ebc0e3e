// Request paths: the one decoder of targets and Destinations, and hrefs.
#include "webdav/src/dav/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <variant>

namespace zarnu_webdav::dav {
namespace {

using namespace std::string_view_literals;

// Holds the path code to tables of literal inputs and exact results. One table gives each target
// either a decoded path or an error; another encodes paths as hrefs and sends these back through
// the decoder, so the two directions must agree. The last test covers parents and nesting. A
// failed ASSERT ends its test, leaving the later rows unchecked.
struct DecodeCase {
  // A view with a length lets a row carry a NUL byte: "/a\0b"sv is four bytes, where a plain
  // literal would end at "/a".
  std::string_view target;
  // The tree path, or the error.
  std::variant<const char*, PathError> expected;
  // Stays false for "/" and "//", as the root's own slash does not count.
  bool trailing_slash = false;
};

TEST(Paths, DecodeTable) {
  // The query goes before escapes are checked, so "/a?x=%zz" gives "/a", yet a '#' after it is
  // still an error. Among the NotUtf8 rows, %ed%a0%80 is a surrogate and %c0%af an overlong slash.
  const DecodeCase cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/a%20b", "/a b"},
      {"/a+b", "/a+b"},
      {"/%2B%2b", "/++"},
      {"/res-%e2%82%ac", "/res-\xe2\x82\xac"},
      {"/res-%E2%82%AC", "/res-\xe2\x82\xac"},
      {"/res-\xe2\x82\xac", "/res-\xe2\x82\xac"},
      {"/a//b/", "/a/b", true},
      {"/coll/", "/coll", true},
      {"/a?x=1/../b#", PathError::Fragment},
      {"/a?x=%zz", "/a"},
      {"/...", "/..."},
      {"/.hidden", "/.hidden"},
      {"/a/%zz", PathError::BadEscape},
      {"/a%2", PathError::BadEscape},
      {"/a%", PathError::BadEscape},
      {"/a%0g", PathError::BadEscape},
      {"/a%00b", PathError::Nul},
      {"/a\0b"sv, PathError::Nul},
      {"/a%2Fb", PathError::EncodedSlash},
      {"/a%2fb", PathError::EncodedSlash},
      {"/./a", PathError::DotName},
      {"/a/..", PathError::DotName},
      {"/a/%2e%2E/b", PathError::DotName},
      {"/a/%2e", PathError::DotName},
      {"/frag/#ment", PathError::Fragment},
      {"/%ff", PathError::NotUtf8},
      {"/%c3", PathError::NotUtf8},
      {"/%ed%a0%80", PathError::NotUtf8},
      {"/%c0%af", PathError::NotUtf8},
      {"a/b", PathError::NotAbsolute},
      {"", PathError::NotAbsolute},
      {"?/a", PathError::NotAbsolute},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_path(c.target);
    if (const auto* path = std::get_if<const char*>(&c.expected)) {
      ASSERT_TRUE(decoded) << c.target;
      EXPECT_EQ(decoded->path, *path) << c.target;
      EXPECT_EQ(decoded->trailing_slash, c.trailing_slash) << c.target;
    } else {
      ASSERT_FALSE(decoded) << c.target;
      EXPECT_EQ(decoded.error(), std::get<PathError>(c.expected)) << c.target;
    }
  }
}

TEST(Paths, HrefsAreEncodedAndDecodeToTheSamePath) {
  struct Case {
    const char* path;
    bool collection;
    const char* href;
  };
  const Case cases[] = {
      {"/", true, "/"},
      {"/a b", false, "/a%20b"},
      {"/dir", true, "/dir/"},
      {"/res-\xe2\x82\xac", false, "/res-%E2%82%AC"},
      {"/100%/x#y?z", false, "/100%25/x%23y%3Fz"},
      {"/a+b&c\"d<e>", false, "/a%2Bb%26c%22d%3Ce%3E"},
      {"/A-Z_a.z~0", false, "/A-Z_a.z~0"},
      {"/tab\there", false, "/tab%09here"},
  };
  for (const auto& c : cases) {
    // The flag is false even for "/dir", so the slash in "/dir/" comes from the collection
    // argument.
    const DavPath path{c.path, false};
    const std::string href = encode_href(path, c.collection);
    EXPECT_EQ(href, c.href) << c.path;
    const auto back = decode_path(href);
    ASSERT_TRUE(back) << href;
    // The flag is not compared, since "/dir/" decodes with it set.
    EXPECT_EQ(back->path, c.path) << href;
  }
}

TEST(Paths, ParentAndNesting) {
  EXPECT_EQ(DavPath{"/a/b"}.parent().path, "/a");
  EXPECT_EQ(DavPath{"/a"}.parent().path, "/");
  EXPECT_EQ(DavPath{"/"}.parent().path, "/");
  struct Case {
    const char* outer;
    const char* inner;
    bool contains;
  };
  // Containment is strict and goes by whole segments: "/a" holds neither itself nor "/ab".
  const Case cases[] = {
      {"/a", "/a/b", true},  {"/a", "/a/b/c", true}, {"/a", "/a", false}, {"/a", "/ab", false},
      {"/a/b", "/a", false}, {"/", "/a", true},      {"/", "/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DavPath{c.outer}.contains(DavPath{c.inner}), c.contains) << c.outer << " " << c.inner;
}

}  // namespace
}  // namespace zarnu_webdav::dav
