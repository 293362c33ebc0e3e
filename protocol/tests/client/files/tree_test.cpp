/*
 * Builds small trees through the path-level calls (mkdir, mv, cp, rm) and a helper that creates
 * files, then reads them back with ls, stat and entry lookups to see what each call left behind.
 * Most checks go through names(), which sorts a listing and keeps duplicates, so two entries with
 * one name show up as two strings. Failures are compared by full text, code and quoted path
 * included, which also pins how paths are normalised. One test runs moves and makes from two
 * threads and checks that the tree stays connected.
 */
#include "protocol/src/client/files/tree.h"

#include <algorithm>
#include <array>
#include <thread>

#include "protocol/src/client/files/entries.h"
#include "protocol/src/client/files/fs_entry.h"
#include "protocol/src/client/files/paths.h"
#include "protocol/tests/client/data/store_fixture.h"

namespace zarnu_protocol::testing {
namespace {

namespace data = client::data;
namespace files = client::files;
namespace entries = client::files::entries;

class TreeTest : public StoreTest {
 protected:
  // Parents are made as needed, so "/docs/sub" alone also gives "/docs". A failed ASSERT leaves
  // only this helper, not the calling test, which then runs on with an incomplete tree.
  void mkdirs(std::initializer_list<const char*> paths) {
    for (const char* p : paths) {
      auto r = files::mkdir(p, true);
      ASSERT_TRUE(r.ok()) << p << ": " << error_text(r);
    }
  }
  // Creates the file through the entry layer: the parent is looked up by path and the child is
  // hung on its id, so the parent directory must already exist.
  void touch(const std::string& path) {
    auto parent = entries::get_parent(path);
    ASSERT_TRUE(parent.ok()) << path;
    auto name = files::get_file_name(path);
    ASSERT_TRUE(name.ok()) << path;
    ASSERT_TRUE(entries::create_file(parent->id, *name).ok()) << path;
  }
  // Directories get a trailing slash, which tells a file from a directory of the same name. A
  // failed listing is recorded as a test failure but still returns an empty vector; an empty
  // result without a failure means that ls itself succeeded.
  std::vector<std::string> names(std::string_view path) {
    auto listed = files::ls(path);
    EXPECT_TRUE(listed.ok()) << path << ": " << error_text(listed);
    std::vector<std::string> out;
    if (listed.ok()) {
      for (const auto& e : *listed) out.push_back(e.name + (e.is_dir ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Times come from members; one past the clock's range must not wrap.
TEST(FsEntryTimes, TimesPastTheClocksRangeShowAsItsLastSecond) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // The cast drops the fraction, so last + 1 is surely out of range. With 64-bit nanosecond ticks,
  // last is 9,223,372,036.
  const auto last = std::chrono::duration_cast<seconds>(system_clock::duration::max());
  data::Entry entry = data::Entry::make(1, "f", data::EntryKind::File);
  for (const std::uint64_t t : {std::uint64_t{1'700'000'000}, static_cast<std::uint64_t>(last.count())}) {
    entry.crtime = entry.mtime = t;
    const auto view = files::FsEntry::from_entry(entry);
    EXPECT_EQ(std::chrono::duration_cast<seconds>(view.mtime.time_since_epoch()).count(), static_cast<long>(t));
  }
  // The first value is the nearest one out of range. The second would wrap to a believable time:
  // with nanosecond ticks, 2^62 * 10^9 is a multiple of 2^64, so an unchecked product would land
  // exactly on the epoch.
  for (const std::uint64_t t : {static_cast<std::uint64_t>(last.count()) + 1, std::uint64_t{1} << 62}) {
    entry.crtime = entry.mtime = t;
    const auto view = files::FsEntry::from_entry(entry);
    EXPECT_EQ(std::chrono::duration_cast<seconds>(view.mtime.time_since_epoch()), last) << t;
    EXPECT_EQ(std::chrono::duration_cast<seconds>(view.crtime.time_since_epoch()), last) << t;
  }
}

TEST_F(TreeTest, LsAndStat) {
  mkdirs({"/docs/sub"});
  touch("/docs/a.txt");
  touch("/docs/gone.txt");
  // The removed file has to be missing from the listing below, while its sibling stays.
  ASSERT_TRUE(files::rm("/docs/gone.txt").ok());
  EXPECT_EQ(names("/docs"), (std::vector<std::string>{"a.txt", "sub/"}));
  EXPECT_EQ(names("/docs/"), names("/docs"));
  EXPECT_EQ(names("/"), std::vector<std::string>{"docs/"});
  // Listing a file is not an error: it succeeds and gives nothing.
  EXPECT_TRUE(names("/docs/a.txt").empty());
  auto missing = files::ls("/nope/");
  ASSERT_FALSE(missing.ok());
  // The path was asked for with a trailing slash but is quoted without it.
  EXPECT_EQ(missing.error().text(), "[E30203] entry not found `/nope`");

  auto root = files::stat("/");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->name, "ROOT");
  EXPECT_TRUE(root->is_dir);
  auto f = entries::get("/docs/a.txt");
  ASSERT_TRUE(f.ok());
  // Gives the file a size through its current version; stat below has to report that 1000.
  ASSERT_TRUE(entries::update(*f, data::version::select_current(f->id)->value(), 1000, "bafy").ok());
  auto file = files::stat("/docs/a.txt/");
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(file->is_dir);
  EXPECT_EQ(file->size, 1000u);
  EXPECT_EQ(file->name, "a.txt");
  // f was read before the update, so this also shows that the update left the creation time alone.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(file->crtime.time_since_epoch()).count(),
            static_cast<std::int64_t>(f->crtime));
  EXPECT_EQ(files::stat("/x/").error().text(), "[E30203] entry not found `/x`");
}

TEST_F(TreeTest, Mkdir) {
  mkdirs({"/a"});
  touch("/a/file");
  struct Case {
    const char* path;
    bool recursive;
    const char* error;  // nullptr: made
  };
  // The rows run in order on one tree and build on each other: "/a/b/c" fails while "/a/b" is
  // missing, the recursive row then makes both, and the row after it finds "/a/b" in place. A
  // recursive call that meets a file on its way names that file in the error, not the path it was
  // given.
  const Case cases[] = {
      {"/a", false, "[E30202] directory already exists `/a`"},
      {"/a/file", true, "[E30202] directory already exists `/a/file`"},
      {"/", false, "[E30202] directory already exists `/`"},
      {"/a/b/c", false, "[E30203] entry not found `/a/b/c`"},
      {"/a/b/c/", true, nullptr},
      {"/a/b/", false, "[E30202] directory already exists `/a/b`"},
      {"/x/y/z", true, nullptr},
      {"/a/b/..", false, "[E30217] invalid name `/a/b/..`"},
      {"rel/dir", true, nullptr},
      {"/a/./q/r", true, "[E30217] invalid name `/a/./q/r`"},
      // Nothing is made below a file.
      {"/a/file/sub", false, "[E30203] entry not found `/a/file/sub`"},
      {"/a/file/sub/deeper", true, "[E30202] directory already exists `/a/file`"},
  };
  for (const auto& k : cases) {
    auto r = files::mkdir(k.path, k.recursive);
    if (k.error == nullptr) {
      EXPECT_TRUE(r.ok()) << k.path << ": " << error_text(r);
    } else {
      ASSERT_FALSE(r.ok()) << k.path;
      EXPECT_EQ(r.error().text(), k.error) << k.path;
    }
  }
  EXPECT_EQ(names("/a/b"), std::vector<std::string>{"c/"});
  EXPECT_EQ(names("/x/y"), std::vector<std::string>{"z/"});
  // "rel/dir" had no leading slash and was taken from the root.
  EXPECT_EQ(names("/rel"), std::vector<std::string>{"dir/"});
  auto made = entries::get("/a/b/c");
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->kind, data::EntryKind::Dir);
  EXPECT_EQ(made->status, data::EntryStatus::Sync);

  // A chain of missing parents is made outermost first, however long.
  std::string deep = "/deep";
  // Gives "/deep/d0/d1/.../d39", 41 levels in all. The lookup of the full path below succeeds only
  // if each level was hung on the one before.
  for (int i = 0; i < 40; ++i) deep += "/d" + std::to_string(i);
  ASSERT_TRUE(files::mkdir(deep, true).ok());
  EXPECT_TRUE(entries::get(deep).ok());
  EXPECT_EQ(names("/deep"), std::vector<std::string>{"d0/"});
}

TEST_F(TreeTest, CopyAndMoveErrorsComeInTheirOrder) {
  mkdirs({"/b"});
  touch("/a");
  struct Case {
    const char* source;
    const char* dest;
    const char* error;
  };
  // Several rows break more than one rule, and the text shows which check wins. With "/x" to
  // "/y/z" both sides are missing and the destination is reported; once "/b" exists as the parent,
  // the missing source is.
  const Case cases[] = {
      {"/x", "/y/z", "[E30203] entry not found `/y/z`"},  // the destination's parent first
      {"/x", "/b/z", "[E30203] entry not found `/x`"},
      {"/a", "/", "[E30204] no such file or directory `/`"},
      {"/a", "/b/..", "[E30217] invalid name `/b/..`"},
      {"/./a", "/b/z", "[E30217] invalid name `/./a`"},
      {"/", "/b/root", "[E30213] cannot copy or move the root"},
      {"/b", "/b/inner", "[E30212] cannot copy or move an entry into its own subtree"},
      {"/b", "/a/inner", "[E30203] entry not found `/a/inner`"},  // a file holds nothing
  };
  for (const auto& k : cases) {
    // Copy and move have to refuse the same input with the same text.
    for (auto op : {files::cp, files::mv}) {
      auto r = op(k.source, k.dest);
      ASSERT_FALSE(r.ok()) << k.source << " -> " << k.dest;
      EXPECT_EQ(r.error().text(), k.error) << k.source << " -> " << k.dest;
    }
  }
  // After 16 refused calls the tree is as it was set up: a refusal leaves nothing half done.
  EXPECT_EQ(names("/"), (std::vector<std::string>{"a", "b/"}));
  EXPECT_TRUE(names("/b").empty());
}

TEST_F(TreeTest, MoveRenamesInPlaceAndCopyLeavesTwins) {
  mkdirs({"/a", "/b", "/d"});
  touch("/a/f");
  const auto before = entries::get("/a/f");
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(files::mv("/a/f", "/b/g").ok());
  auto moved = entries::get("/b/g");
  ASSERT_TRUE(moved.ok());
  // A move keeps the entry's id, so its version, which refers to the entry by eid, still belongs
  // to it.
  EXPECT_EQ(moved->id, before->id);
  EXPECT_EQ(moved->status, data::EntryStatus::Mod);
  EXPECT_EQ(data::version::select_current(moved->id)->value().eid, before->id);

  // The destination is the new full path: moving /a onto the existing /d
  // gives a second entry named d beside it.
  ASSERT_TRUE(files::mv("/a", "/d").ok());
  EXPECT_EQ(names("/"), (std::vector<std::string>{"b/", "d/", "d/"}));

  touch("/b/h");
  // Copying onto an existing name replaces nothing either: the old h stays and a second one
  // appears.
  ASSERT_TRUE(files::cp("/b/g", "/b/h").ok());
  EXPECT_EQ(names("/b"), (std::vector<std::string>{"g", "h", "h"}));

  auto eid = files::get_eid("/b/g");
  ASSERT_TRUE(eid.ok());
  EXPECT_EQ(*eid, before->id);
  EXPECT_EQ(files::get_eid("/b/g/").value(), before->id);
  EXPECT_EQ(files::get_eid("/none").error().text(), "[E30203] entry not found `/none`");
}

// Shape changes look at the tree before they write: at the same time,
// each could pass its look before the other wrote. Two moves each into the
// other's subtree then made a cycle cut off from the root, and two makes
// of one name two directories.
TEST_F(TreeTest, ShapeChangesAtTheSameTimeKeepTheTreeWhole) {
  // A single round may happen to run one thread after the other, so the race is tried 200 times.
  // The names carry i, which keeps the rounds apart.
  for (int i = 0; i < 200; ++i) {
    const std::string c = "/c" + std::to_string(i);
    const std::string d = "/d" + std::to_string(i);
    const std::string m = "/m" + std::to_string(i);
    // The joined strings are temporaries, but they live until the end of this statement, so the
    // pointers hold for the whole mkdirs call.
    mkdirs({(c + "/x").c_str(), (d + "/y").c_str()});
    // Each thread writes only its own two elements, and they are read after both joins, so no lock
    // is needed.
    std::array<bool, 4> done{};
    // In round 0 this thread moves /c0 to /d0/y/c0 while the other moves /d0 to /c0/x/d0.
    // Whichever comes second no longer finds its paths and has to fail.
    std::thread one([&] {
      done[0] = files::mv(c, d + "/y" + c).ok();
      done[2] = files::mkdir(m, false).ok();
    });
    std::thread two([&] {
      done[1] = files::mv(d, c + "/x" + d).ok();
      done[3] = files::mkdir(m, false).ok();
    });
    // Both joins come before the first ASSERT: its early return would otherwise destroy a joinable
    // std::thread, which ends the process.
    one.join();
    two.join();
    ASSERT_NE(done[0], done[1]) << i;
    // The moved subtree hangs below the other one, reachable from the root.
    const std::string inner = done[0] ? d + "/y" + c + "/x" : c + "/x" + d + "/y";
    ASSERT_TRUE(entries::get(inner).ok()) << inner;
    ASSERT_NE(done[2], done[3]) << i;
  }
  const auto top = names("/");
  // The list is sorted, so two directories of one name would stand side by side.
  EXPECT_EQ(std::adjacent_find(top.begin(), top.end()), top.end());
}

TEST_F(TreeTest, RemovingTheRootEmptiesTheTree) {
  mkdirs({"/a/b"});
  touch("/a/b/f");
  EXPECT_EQ(files::rm("/zz").error().text(), "[E30203] entry not found `/zz`");
  ASSERT_TRUE(files::rm("/").ok());
  EXPECT_TRUE(names("/").empty());
  auto root = files::stat("/");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->name, "ROOT");
  // Counts the entries whose rtime is still 0. Only one is left, so the removal reached /a/b/f and
  // both directories, not just the top level, and spared the root.
  EXPECT_EQ(count("client_entry WHERE rtime == 0"), 1u);
}

}  // namespace
}  // namespace zarnu_protocol::testing
