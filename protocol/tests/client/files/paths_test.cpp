/*
 * Runs the path helpers over tables of plain strings, with no node or tree behind them. Two
 * readings of a path are pinned here: tree names refuse a `.` or `..` piece, while a file name
 * skips `.` and fails when the path ends in `..` or holds no name. Errors quote the path as it was
 * given.
 */
#include "protocol/src/client/files/paths.h"

#include <gtest/gtest.h>

namespace zarnu_protocol::client::files {
namespace {

TEST(Paths, NormaliseDropsOneTrailingSlashFromPathsOfTwoOrMoreBytes) {
  EXPECT_EQ(normalise("/"), "/");
  EXPECT_EQ(normalise(""), "");
  EXPECT_EQ(normalise("/a/"), "/a");
  EXPECT_EQ(normalise("/a//"), "/a/");
  EXPECT_EQ(normalise("a/"), "a");
  EXPECT_EQ(normalise("//a"), "//a");
}

TEST(Paths, TreeNamesSkipEmptyPiecesAndRefuseDotAndDotDot) {
  const std::pair<const char*, std::vector<std::string_view>> named[] = {
      {"/", {}},
      {"", {}},
      {"//", {}},
      {"/a/b", {"a", "b"}},
      {"//a///b/", {"a", "b"}},
      {"a/b", {"a", "b"}},
      {"/.a/..b/a.", {".a", "..b", "a."}},
  };
  for (const auto& [path, names] : named) {
    auto got = tree_names(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, names) << path;
  }
  // A dot piece is refused at the start, in the middle and at the end, also when slashes follow
  // it.
  for (const char* path : {".", "..", "/.", "/..", "/a/.", "/a/..", "/a/./b", "/a/../b", "./a", "/a/.//", "a/../"}) {
    auto got = tree_names(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().text(), std::string("[E30217] invalid name `") + path + "`");
  }
}

TEST(Paths, FileNameIsTheLastOrdinaryComponent) {
  const std::pair<const char*, const char*> named[] = {
      {"/a/b", "b"}, {"/a/b/", "b"}, {"/a/b/.", "b"}, {"a", "a"}, {"//a.txt", "a.txt"}, {"/a/./b", "b"}, {"./x", "x"},
  };
  for (const auto& [path, name] : named) {
    auto got = get_file_name(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, name) << path;
  }
  for (const char* path : {"/", "", ".", "./", "/a/..", "..", "//"}) {
    auto got = get_file_name(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().text(), std::string("[E30204] no such file or directory `") + path + "`");
  }
}

TEST(Paths, AddTargetKeepsTheLocalNameUnderADestWithoutOne) {
  struct Case {
    const char* source;
    const char* dest;
    const char* target;
  };
  // A dest with a last name is the target as it stands, so `/docs` stays `/docs`. Otherwise a
  // slash and the source's name are appended: `/` gives `//a.txt`, which tree_names would split
  // into the same single name as `/a.txt`.
  const Case cases[] = {
      {"/tmp/a.txt", "/docs/report.txt", "/docs/report.txt"},
      {"/tmp/a.txt", "/", "//a.txt"},
      {"/tmp/a.txt", "", "/a.txt"},
      {"/tmp/a.txt", "/docs", "/docs"},
  };
  for (const auto& c : cases) {
    auto got = add_target(c.source, c.dest);
    ASSERT_TRUE(got) << c.dest;
    EXPECT_EQ(*got, c.target) << c.dest;
  }
  // A dest that names no tree entry has no name to give either.
  for (const char* dest : {"/docs/.", "/docs/..", "/./docs"}) {
    auto refused = add_target("/tmp/a.txt", dest);
    ASSERT_FALSE(refused) << dest;
    EXPECT_EQ(refused.error().text(), std::string("[E30217] invalid name `") + dest + "`");
  }
  // Neither side has a name to give here, so there is no target.
  auto none = add_target("/", "/");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "[E30204] no such file or directory `/`");
}

}  // namespace
}  // namespace zarnu_protocol::client::files
