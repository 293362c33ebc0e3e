// The share records and share_ls as an object over a store of its own: the
// JSON and debug forms of ShareInfo and its outputs, and the list that
// share_ls builds from client_share rows whatever happened to their roots.
#include <gtest/gtest.h>

#include "common/src/block_on.h"
#include "common/src/params.h"
#include "libp2p/src/base58.h"
#include "protocol/src/client/commands/share/ls.h"
#include "protocol/src/client/commands/share/outputs.h"
#include "protocol/src/client/data/share.h"
#include "protocol/src/client/files/entries.h"
#include "protocol/src/client/files/tree.h"
#include "protocol/tests/client/data/store_fixture.h"

namespace zarnu_protocol::testing {
namespace {

namespace cmd = client::commands::share;
namespace data = client::data;
namespace entries = client::files::entries;
namespace files = client::files;
using Key32 = std::array<std::uint8_t, 32>;
using zarnu_common::commands::Param;
using zarnu_common::commands::write_output;

TEST(ShareOutputs, JsonAndDebugForms) {
  const cmd::ShareInfo docs{"4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi", "/docs"};
  const cmd::ShareCreateOutput created(docs);
  EXPECT_EQ(write_output(created),
            R"({"ShareCreateOutput":{"id":"4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi","path":"/docs"}})");
  EXPECT_EQ(created.debug(),
            R"(ShareCreateOutput(ShareInfo { id: "4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi", path: "/docs" }))");

  EXPECT_EQ(write_output(cmd::ShareLsOutput(std::vector<cmd::ShareInfo>{})), R"({"ShareLsOutput":[]})");
  EXPECT_EQ(cmd::ShareLsOutput(std::vector<cmd::ShareInfo>{}).debug(), "ShareLsOutput([])");
  // A path that could not be built is empty; a name that needs escaping is
  // escaped in the debug form only.
  const cmd::ShareLsOutput listed(std::vector<cmd::ShareInfo>{{"a", "/"}, {"b", ""}, {"c", "/x\"y"}});
  EXPECT_EQ(write_output(listed),
            R"({"ShareLsOutput":[{"id":"a","path":"/"},{"id":"b","path":""},{"id":"c","path":"/x\"y"}]})");
  EXPECT_EQ(listed.debug(), R"(ShareLsOutput([ShareInfo { id: "a", path: "/" }, ShareInfo { id: "b", path: "" }, )"
                            R"(ShareInfo { id: "c", path: "/x\"y" }]))");
}

Key32 key(std::uint8_t first) {
  Key32 k{};
  k.fill(first);
  return k;
}

// A share row over entry `eid`; `n` keeps every unique column apart.
data::Share share(std::uint8_t n, std::uint64_t eid) {
  client::messages::Distribution first;
  first.set_sender("s" + std::to_string(n));
  client::messages::MyDistribution mine;
  mine.set_sender("m" + std::to_string(n));
  return data::Share::make(key(n), types::ShareMasterKey(key(n + 100)), key(n + 50), first, mine, eid);
}

class ShareLs : public StoreTest {
 protected:
  std::uint64_t dir(const std::string& path) {
    EXPECT_TRUE(files::mkdir(path, true).ok()) << path;
    return entries::get(path)->id;
  }
  void add(std::uint8_t n, std::uint64_t eid) { ASSERT_TRUE(data::share::insert(share(n, eid)).ok()); }
  std::string ls(const Param* param = nullptr) {
    auto result = zarnu_common::block_on([&] { return cmd::ls::Ls().execute(param); });
    if (!result) return "Failure: " + result.error().text();
    return write_output(**result);
  }
  static std::string item(std::uint8_t n, const std::string& path) {
    return R"({"id":")" + libp2p::base58::encode(key(n)) + R"(","path":")" + path + R"("})";
  }
};

TEST_F(ShareLs, RowsInTheirOrderWithTheRootsWhereTheyAreNow) {
  EXPECT_EQ(ls(), R"({"ShareLsOutput":[]})");

  const auto photos = dir("/home/photos");
  const auto docs = dir("/docs");
  const auto gone = dir("/old/gone");
  add(3, docs);
  add(1, photos);
  add(2, entries::get("/")->id);
  add(4, gone);
  ASSERT_TRUE(files::mv("/home/photos", "/docs/pictures").ok());
  // The root's parent is removed: its path can no longer be built.
  ASSERT_TRUE(files::rm("/old").ok());

  const std::string expected = R"({"ShareLsOutput":[)" + item(3, "/docs") + "," + item(1, "/docs/pictures") + "," +
                               item(2, "/") + "," + item(4, "") + "]}";
  EXPECT_EQ(ls(), expected);
  // A parameter of any type changes nothing.
  zarnu_common::params::FilesLs other;
  other.path = "/docs";
  EXPECT_EQ(ls(&other), expected);
}

TEST_F(ShareLs, AStoreFailureFailsTheCommand) {
  add(1, dir("/docs"));
  // A share id that no reader accepts.
  ASSERT_TRUE(raw().execute("UPDATE client_share SET sid = x'0102'", {}).ok());
  EXPECT_EQ(ls().rfind("Failure: [E30000] ", 0), 0u) << ls();
}

}  // namespace
}  // namespace zarnu_protocol::testing
