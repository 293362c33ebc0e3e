// PeerFs's dead properties on the files API, called from several threads
// at once as the server's connections call it.
#include "webdav/src/fs/peer_fs.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "common/src/runtime.h"
#include "protocol/src/client/files/tree.h"
#include "protocol/tests/client/files/files_fixture.h"

namespace zarnu_webdav::fs {
namespace {

using zarnu_protocol::client::files::testing::FilesFixture;

// Whether the patch of one item was filed.
boost::asio::awaitable<bool> patched(const PeerFs& fs, std::vector<PropPatch> items) {
  const auto done = co_await fs.patch_props("/busy", std::move(items));
  co_return done&&* done == std::vector<PatchStatus>{PatchStatus::Done};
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

}  // namespace
}  // namespace zarnu_webdav::fs
