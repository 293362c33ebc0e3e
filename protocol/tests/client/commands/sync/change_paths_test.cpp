#include "protocol/src/client/commands/files/sync/change_paths.h"

#include <gtest/gtest.h>

namespace zarnu_protocol::client::commands::files::sync {
namespace {

TEST(ChangePaths, SelectionTakesWholeNames) {
  struct Case {
    const char* requested;
    const char* root;
    bool taken;
  };
  const Case cases[] = {
      {"/", "/", true},
      {"/", "/photos", true},
      {"", "/a/b/photos", true},
      {"/photos", "/photos", true},
      {"/photos/", "/photos", true},
      {"//photos", "/photos", true},
      {"/photos", "/photos/x", true},
      {"/a/b", "/a/b/photos", true},
      // A byte prefix is not a name prefix.
      {"/photo", "/photos", false},
      {"/photos", "/photo", false},
      {"/a/b/photo", "/a/b/photos", false},
      // Below a share's root does not take the share.
      {"/photos/2023", "/photos", false},
      {"/photos", "/", false},
      {"/photos/.", "/photos", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selects(c.requested, c.root), c.taken) << c.requested << " on " << c.root;
  }
}

TEST(ChangePaths, ChangePathNamesTheAuthorsRootThenThePathBelow) {
  EXPECT_EQ(change_path("photos", "2023/a.jpg"), "/photos/2023/a.jpg");
  // The tree root has no name of its own: an empty first name.
  EXPECT_EQ(change_path("", "a.jpg"), "//a.jpg");
  EXPECT_EQ(change_path("", "x/a.jpg"), "//x/a.jpg");
  // A file root is the file itself.
  EXPECT_EQ(change_path("a.txt", ""), "/a.txt");
}

TEST(ChangePaths, TargetIsTheReceiversRootJoinedWithThePathLessTheAuthorsRootName) {
  struct Case {
    const char* change;
    const char* root;
    bool file_root;
    const char* target;
  };
  const Case cases[] = {
      // The receiver's own name for the share counts, wherever it lies.
      {"/photos/a.jpg", "/shared/photos", false, "/shared/photos/a.jpg"},
      {"/private/a.txt", "/photos", false, "/photos/a.txt"},
      {"/photos/2023/a.jpg", "/x", false, "/x/2023/a.jpg"},
      // From and to a tree-root share.
      {"//a.jpg", "/photos", false, "/photos/a.jpg"},
      {"/photos/a.jpg", "/", false, "/a.jpg"},
      {"//x/a.jpg", "/", false, "/x/a.jpg"},
      // Empty pieces below the root name count for nothing.
      {"/photos//x///a.jpg/", "/p", false, "/p/x/a.jpg"},
      // A name that merely holds dots is a name.
      {"/photos/..a/.b./...", "/p", false, "/p/..a/.b./..."},
      // A file root: the file itself, whatever the author called it.
      {"/a.txt", "/docs/b.txt", true, "/docs/b.txt"},
      {"/shared/a.txt", "/docs/b.txt", true, "/docs/b.txt"},
      {"//a.txt", "/docs/b.txt", true, "/docs/b.txt"},
  };
  for (const auto& c : cases) {
    auto target = change_target(c.change, c.root, c.file_root);
    ASSERT_TRUE(target) << c.change << " on " << c.root;
    EXPECT_EQ(*target, c.target) << c.change << " on " << c.root;
  }
}

TEST(ChangePaths, ChangesThatCannotLandAreRefused) {
  struct Case {
    const char* change;
    const char* root;
    bool file_root;
    Refusal refusal;
  };
  const Case cases[] = {
      {"photos/a.jpg", "/p", false, Refusal::NotAbsolute},
      {"", "/p", false, Refusal::NotAbsolute},
      {"/photos/../secret", "/p", false, Refusal::DotName},
      {"/photos/a/../../b", "/", false, Refusal::DotName},
      {"/photos/./a", "/p", false, Refusal::DotName},
      {"/../a", "/p", false, Refusal::DotName},
      {"/./a", "/p", false, Refusal::DotName},
      {"/photos/..", "/docs/b.txt", true, Refusal::DotName},
      // The directory root itself holds no content.
      {"/photos", "/p", false, Refusal::OntoDirectory},
      {"/photos//", "/", false, Refusal::OntoDirectory},
      {"/", "/p", false, Refusal::OntoDirectory},
      // Nothing lies below a file.
      {"/shared/x/a.txt", "/docs/b.txt", true, Refusal::BelowFile},
  };
  for (const auto& c : cases) {
    auto target = change_target(c.change, c.root, c.file_root);
    ASSERT_FALSE(target) << c.change << " on " << c.root << " gave " << *target;
    EXPECT_EQ(target.error(), c.refusal) << c.change << " on " << c.root;
    EXPECT_FALSE(refusal_text(c.refusal).empty());
  }
}

TEST(ChangePaths, SyncTimeIsTheSecondBeforeTheStartAndNeverMovesBack) {
  EXPECT_EQ(next_sync_time(0, 1'700'000'000), 1'699'999'999u);
  EXPECT_EQ(next_sync_time(1'699'999'990, 1'700'000'000), 1'699'999'999u);
  // Two pushes in one second, or a clock set back: the later mark stays.
  EXPECT_EQ(next_sync_time(1'699'999'999, 1'700'000'000), 1'699'999'999u);
  EXPECT_EQ(next_sync_time(1'700'000'005, 1'700'000'000), 1'700'000'005u);
  EXPECT_EQ(next_sync_time(0, 0), 0u);
}

}  // namespace
}  // namespace zarnu_protocol::client::commands::files::sync
