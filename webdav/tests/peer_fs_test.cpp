// PeerFs on the files API: its dead properties, called from several
// threads at once as the server's connections call it, and what an open
// reader tells of the content it reads.
#include "webdav/src/fs/peer_fs.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "common/src/runtime.h"
#include "protocol/src/client/files/tree.h"
#include "protocol/tests/client/files/files_fixture.h"
#include "webdav/src/dav/methods.h"

namespace zarnu_webdav::fs {

// A failed comparison says which status, not which bytes.
void PrintTo(PatchStatus status, std::ostream* out) {
  *out << (status == PatchStatus::Done ? "Done" : status == PatchStatus::TooLarge ? "TooLarge" : "NotDone");
}

namespace {

using zarnu_protocol::client::files::testing::FilesFixture;

// Whether the patch of one item was filed.
boost::asio::awaitable<bool> patched(const PeerFs& fs, std::vector<PropPatch> items) {
  const auto done = co_await fs.patch_props("/busy", std::move(items));
  co_return done&&* done == std::vector<PatchStatus>{PatchStatus::Done};
}

// Whether a whole upload of `content` was recorded.
boost::asio::awaitable<bool> uploaded(const PeerFs& fs, std::string path, std::string content) {
  zarnu_protocol::client::files::OpenFlags flags;
  flags.write = true;
  flags.create = true;
  auto opened = co_await fs.open(path, flags);
  if (!opened) co_return false;
  PeerFsFile file = std::move(*opened);
  if (!co_await file.write_bytes(std::move(content))) {
    co_await file.discard();
    co_return false;
  }
  co_return static_cast<bool>(co_await file.flush());
}

class PeerFsProps : public FilesFixture {
 protected:
  zarnu_common::Runtime workers_{4};
};

TEST_F(PeerFsProps, OverlappingPatchesOfOneEntryLoseNothing) {
  ASSERT_TRUE(zarnu_protocol::client::files::mkdir("/busy", false));
  const PeerFs fs(files_);
  constexpr int kPatches = 32;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::future<bool>> patches;
    for (int i = 0; i < kPatches; ++i) {
      const std::string name = "r" + std::to_string(round) + "-" + std::to_string(i);
      std::vector<PropPatch> items{PropPatch{true, DeadProperty{"urn:a", name, "<a:" + name + "/>"}}};
      patches.push_back(
          boost::asio::co_spawn(workers_.executor(), patched(fs, std::move(items)), boost::asio::use_future));
    }
    for (auto& patch : patches) EXPECT_TRUE(patch.get());
    const auto stored = run(fs.get_props("/busy", false));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), static_cast<std::size_t>(kPatches * (round + 1))) << "round " << round;
  }
}

TEST_F(PeerFsProps, KeysAreNamespaceAndNameApart) {
  ASSERT_TRUE(zarnu_protocol::client::files::mkdir("/d", false));
  const PeerFs fs(files_);
  std::vector<PropPatch> items{PropPatch{true, DeadProperty{"a", "bc", "<x:bc xmlns:x=\"a\"/>"}},
                               PropPatch{true, DeadProperty{"ab", "c", "<y:c xmlns:y=\"ab\"/>"}}};
  ASSERT_TRUE(run(fs.patch_props("/d", std::move(items))));
  EXPECT_EQ(*run(fs.get_prop("/d", "a", "bc")), "<x:bc xmlns:x=\"a\"/>");
  EXPECT_EQ(*run(fs.get_prop("/d", "ab", "c")), "<y:c xmlns:y=\"ab\"/>");
  EXPECT_EQ(run(fs.get_prop("/d", "", "abc")).error(), FsError::NotFound);
  EXPECT_EQ(run(fs.patch_props("/missing", {})).error(), FsError::NotFound);
}

TEST_F(PeerFsProps, OnlyTheFinalTotalDecidesWhetherAPatchFits) {
  const PeerFs fs(files_);
  const auto set = [](const char* name, std::size_t kib) {
    return PropPatch{true, DeadProperty{"urn:z", name, std::string(kib * 1024, 'v')}};
  };
  const auto remove = [](const char* name) { return PropPatch{false, DeadProperty{"urn:z", name, ""}}; };
  constexpr auto D = PatchStatus::Done;
  constexpr auto L = PatchStatus::TooLarge;
  constexpr auto N = PatchStatus::NotDone;
  struct Case {
    std::vector<PropPatch> items;
    std::vector<PatchStatus> statuses;
    std::vector<std::string> stored;  // names, in key order
  };
  const Case cases[] = {
      // Over on the way, within at the end: filed whole.
      {{set("b", 60), set("a", 10), remove("b")}, {D, D, D}, {"a"}},
      {{set("b", 70), remove("b"), set("a", 1)}, {D, D, D}, {"a"}},
      {{set("a", 10), set("b", 60), remove("a")}, {D, D, D}, {"b"}},
      {{set("a", 60), set("a", 10), set("b", 10)}, {D, D, D}, {"a", "b"}},
      {{set("a", 64)}, {D}, {"a"}},
      // Over at the end: the sets that passed the bound are too large,
      // the rest not done, and nothing is filed.
      {{set("b", 60), set("a", 10)}, {N, L}, {}},
      {{set("a", 10), set("b", 60), set("c", 1), remove("z")}, {N, L, L, N}, {}},
      {{set("a", 65), remove("z")}, {L, N}, {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string path = "/case" + std::to_string(i);
    ASSERT_TRUE(zarnu_protocol::client::files::mkdir(path, false));
    const auto statuses = run(fs.patch_props(path, cases[i].items));
    ASSERT_TRUE(statuses) << "case " << i;
    EXPECT_EQ(*statuses, cases[i].statuses) << "case " << i;
    const auto stored = run(fs.get_props(path, false));
    ASSERT_TRUE(stored) << "case " << i;
    std::vector<std::string> names;
    for (const auto& property : *stored) names.push_back(property.name);
    EXPECT_EQ(names, cases[i].stored) << "case " << i;
  }
}

TEST_F(PeerFsProps, AReaderTellsTheContentItReads) {
  const PeerFs fs(files_);
  dav::LockSystem locks;
  const dav::Context context{fs, 0, locks};
  zarnu_protocol::client::files::OpenFlags reading;
  reading.read = true;
  ASSERT_TRUE(run(uploaded(fs, "/f.txt", "first")));
  const auto before = dav::validators_of(context, *fs.metadata("/f.txt"));
  ASSERT_TRUE(before);

  auto same = run(fs.open("/f.txt", reading));
  ASSERT_TRUE(same);
  EXPECT_EQ(dav::validators_of(*same).etag, before->etag);
  EXPECT_EQ(dav::validators_of(*same).modified, before->modified);
  run(same->discard());

  // An upload recorded between a stat and the open: the reader reads the
  // new content and says so.
  ASSERT_TRUE(run(uploaded(fs, "/f.txt", "second, longer")));
  const auto after = dav::validators_of(context, *fs.metadata("/f.txt"));
  ASSERT_TRUE(after);
  ASSERT_NE(after->etag, before->etag);
  auto changed = run(fs.open("/f.txt", reading));
  ASSERT_TRUE(changed);
  EXPECT_EQ(dav::validators_of(*changed).etag, after->etag);
  EXPECT_EQ(changed->size(), std::string("second, longer").size());
  run(changed->discard());

  // An upload under way: a reader reads the content last recorded.
  zarnu_protocol::client::files::OpenFlags writing;
  writing.write = true;
  auto writer = run(fs.open("/f.txt", writing));
  ASSERT_TRUE(writer);
  ASSERT_TRUE(run(writer->write_bytes("third")));
  auto meanwhile = run(fs.open("/f.txt", reading));
  ASSERT_TRUE(meanwhile);
  EXPECT_EQ(dav::validators_of(*meanwhile).etag, after->etag);
  run(meanwhile->discard());
  run(writer->discard());
}

}  // namespace
}  // namespace zarnu_webdav::fs
