// The push of one share against a keeper handler: what it collects, how it
// announces and groups, and what happens to the sync time.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "protocol/src/client/commands/files/sync/announcement.h"
#include "protocol/src/client/commands/files/sync/collect.h"
#include "protocol/src/client/files/entries.h"
#include "protocol/src/client/helper/helper.h"
#include "protocol/tests/client/commands/sync/sync_fixture.h"

namespace zarnu_protocol::client::commands::files::sync::testing {
namespace {

namespace entries = client::files::entries;

std::vector<std::string> paths_of(const std::vector<Collected>& collected) {
  std::vector<std::string> out;
  for (const auto& c : collected) out.push_back(c.path);
  return out;
}

std::vector<std::size_t> events_per_push(const std::vector<Request>& requests) {
  std::vector<std::size_t> out;
  for (const auto& r : requests) {
    if (r.has_push()) out.push_back(r.push().events_size());
  }
  return out;
}

using PushTest = SyncTest;

TEST_F(PushTest, AnnouncesThenSendsEveryChangeInGroupsOfFive) {
  make_share("/a/photos");
  std::vector<data::Version> made;
  for (int i = 0; i < 7; ++i) made.push_back(add_file("/a/photos/f" + std::to_string(i), 100 + i));
  // Made before the push's second: a version of that second would go
  // again with the next push.
  sql("UPDATE client_version SET timestamp = timestamp - 10");
  const auto start = zarnu_protocol::helper::now_seconds();
  auto report = push(start);
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_EQ(report->changes, 7u);
  EXPECT_FALSE(report->failed);
  EXPECT_EQ(events_per_push(sent), (std::vector<std::size_t>{1, 5, 2}));
  EXPECT_EQ(sent[0].push().events(0).action(), kAnnouncementAction);
  EXPECT_EQ(share().sync_time, start - 1);

  // What another member reads: the announcement opens the chain.
  TestMember other(master());
  const auto changes = read_as(other);
  ASSERT_EQ(changes.size(), 7u);
  const auto aci = helper::aci_from_secret(share().user);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto& v = made[i];
    EXPECT_EQ(changes[i].path(), "/photos/f" + std::to_string(i));
    EXPECT_EQ(changes[i].vid(), v.vid);
    EXPECT_EQ(changes[i].cid(), v.cid);
    EXPECT_EQ(changes[i].key(), std::string(v.key.begin(), v.key.end()));
    EXPECT_EQ(changes[i].size(), v.size);
    EXPECT_EQ(changes[i].uid(), std::string(aci.begin(), aci.end()));
  }
  EXPECT_EQ(keeper_events(kAnnouncementAction).size(), 1u);

  // Nothing new: no exchange at all.
  sent.clear();
  report = push();
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->changes, 0u);
  EXPECT_TRUE(sent.empty());
}

TEST_F(PushTest, CollectsTheVersionsMadeHereWithContentDepthFirst) {
  make_share("/a/photos");
  add_file("/a/photos/x");
  add_file("/a/photos/sub/deep/s");
  add_file("/a/photos/y");
  add_file("/a/photos/sub/t");
  add_version("/a/photos/x", 30);
  // Made, never flushed: its flush will stamp it anew.
  auto parent = entries::get("/a/photos");
  ASSERT_TRUE(entries::create_file(parent->id, "unflushed").ok());
  // Pulled: its author sends it.
  auto pulled = entries::create_file(parent->id, "pulled");
  auto change = TestMember::new_change("/photos/pulled", 5, zarnu_protocol::helper::now_seconds());
  change.set_uid(std::string(16, 'u'));
  ASSERT_TRUE(entries::add_version_inner(pulled->first.id, change).ok());
  // Removed after its last version: still sent.
  add_file("/a/photos/gone");
  ASSERT_TRUE(entries::remove(*entries::get("/a/photos/gone")).ok());
  // Outside the share.
  add_file("/a/elsewhere");
  ASSERT_TRUE(entries::sync(*entries::get("/")).ok());
  // Made here but not marked Sync by a push of its own path.
  add_file("/a/photos/unmarked");

  auto collected = collect_changes(share());
  ASSERT_TRUE(collected.ok()) << collected.error().text();
  auto paths = paths_of(*collected);
  // A directory's own files first, each directory in the store's order.
  const std::vector<std::string> own = {paths.begin(), paths.begin() + 4};
  EXPECT_EQ(std::set<std::string>(own.begin(), own.end()),
            (std::set<std::string>{"/photos/x", "/photos/x", "/photos/y", "/photos/gone"}));
  EXPECT_EQ(std::vector<std::string>(paths.begin() + 4, paths.end()),
            (std::vector<std::string>{"/photos/sub/t", "/photos/sub/deep/s"}));
  for (const auto& c : *collected) {
    EXPECT_FALSE(c.version.cid.empty());
    EXPECT_EQ(c.version.aid, 0u);
  }

  // Only what is newer than the sync time (x's second version may stand a
  // second ahead of the clock, after its first of the same second).
  std::uint64_t newest = 0;
  for (const auto& c : *collected) newest = std::max(newest, c.version.timestamp);
  ASSERT_TRUE(data::share::update_sync_time(share().sid, newest).ok());
  collected = collect_changes(share());
  ASSERT_TRUE(collected.ok());
  EXPECT_TRUE(collected->empty());
}

TEST_F(PushTest, ChangePathsOfATreeRootAndOfAFileRoot) {
  make_share("/");
  add_file("/a.jpg");
  add_file("/x/b.jpg");
  ASSERT_TRUE(entries::sync(*entries::get("/")).ok());
  auto collected = collect_changes(share());
  ASSERT_TRUE(collected.ok());
  EXPECT_EQ(paths_of(*collected), (std::vector<std::string>{"//a.jpg", "//x/b.jpg"}));
}

TEST_F(PushTest, AFileRootSendsTheFilesOwnVersions) {
  make_share("/docs/notes.txt", std::nullopt, true);
  add_version("/docs/notes.txt", 40);
  add_file("/docs/other.txt");
  auto report = push();
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_EQ(report->changes, 2u);
  TestMember other(master());
  const auto changes = read_as(other);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].path(), "/notes.txt");
  EXPECT_EQ(changes[1].path(), "/notes.txt");
}

// A version stamped in the second the push began, after the share was
// collected, goes with the next push.
TEST_F(PushTest, AVersionOfThePushsFirstSecondGoesWithTheNextPush) {
  make_share("/photos");
  add_file("/photos/a");
  const auto start = zarnu_protocol::helper::now_seconds() + 5;
  ASSERT_TRUE(push(start).ok());
  EXPECT_EQ(share().sync_time, start - 1);
  const auto late = add_file("/photos/late");
  sql("UPDATE client_version SET timestamp = " + std::to_string(start) + " WHERE vid = '" + late.vid + "'");
  sent.clear();
  auto report = push(start);
  ASSERT_TRUE(report.ok());
  ASSERT_EQ(report->changes, 1u);
  EXPECT_EQ(sent.back().push().events_size(), 1);
  // A push that began earlier does not move the sync time back.
  add_file("/photos/b");
  ASSERT_TRUE(push(start - 100).ok());
  EXPECT_EQ(share().sync_time, start - 1);
}

// Members take a vid they hold as applied: content flushed over a version
// a push may have sent goes into a new version, whichever way the file
// came to be written in place (a move after the push made it Mod again; a
// push marked it while it was open). A version no push has seen is still
// written in place.
TEST_F(PushTest, ContentFlushedOverASentVersionGoesOutUnderANewVid) {
  make_share("/photos");
  const auto moved = add_file("/photos/a", 10);
  const auto open_across = add_file("/photos/b", 10);
  sql("UPDATE client_version SET timestamp = timestamp - 10");
  // The writer of b was opened before the push: its copy of the row is Add.
  const auto b_at_open = *entry_at("/photos/b");
  const auto start = zarnu_protocol::helper::now_seconds() - 5;
  auto first = push(start);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->changes, 2u);
  // Made after that push began: no push has seen it.
  const auto unsent = add_file("/photos/c", 10);

  auto move = [&](const std::string& path, const std::string& name) {
    auto e = *entry_at(path);
    e.name = name;
    ASSERT_TRUE(entries::move_(e.parent, e).ok());
    ASSERT_EQ(entry_at("/photos/" + name)->status, data::EntryStatus::Mod);
  };
  move("/photos/a", "renamed");
  move("/photos/c", "c2");
  const auto a_written = entries::update(*entry_at("/photos/renamed"), moved, 30, "bafy-new-a");
  const auto b_written = entries::update(b_at_open, open_across, 40, "bafy-new-b");
  const auto c_written = entries::update(*entry_at("/photos/c2"), unsent, 50, "bafy-new-c");
  ASSERT_TRUE(a_written.ok() && b_written.ok() && c_written.ok());
  EXPECT_NE(a_written->vid, moved.vid);
  EXPECT_NE(b_written->vid, open_across.vid);
  EXPECT_EQ(c_written->vid, unsent.vid);
  // What was sent stays as it was sent.
  for (const auto& [path, sent_version] : {std::pair{"/photos/renamed", moved}, {"/photos/b", open_across}}) {
    const auto held = versions_of(path);
    ASSERT_EQ(held.size(), 2u) << path;
    const auto old = std::find_if(held.begin(), held.end(), [&](const auto& v) { return v.vid == sent_version.vid; });
    ASSERT_NE(old, held.end()) << path;
    EXPECT_EQ(old->cid, sent_version.cid) << path;
  }

  auto second = push();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->changes, 3u);
  // Another member gets every content under a vid it has not seen.
  TestMember other(master());
  std::map<std::string, std::vector<std::string>> cids;
  for (const auto& change : read_as(other)) cids[change.vid()].push_back(change.cid());
  EXPECT_EQ(cids[a_written->vid], std::vector<std::string>{"bafy-new-a"});
  EXPECT_EQ(cids[b_written->vid], std::vector<std::string>{"bafy-new-b"});
  EXPECT_EQ(cids[unsent.vid], std::vector<std::string>{"bafy-new-c"});
  EXPECT_EQ(cids[moved.vid], std::vector<std::string>{moved.cid});
}

// Flushed again and again over a file that pushes keep marking, a file's
// new versions are each stamped a second after the one before, ahead of
// the clock; a push sends such a version although it is stamped after the
// push began. Content written over it after a move still goes into a new
// version. Content written over a version made after the push is written
// in place, however far ahead that version is stamped.
TEST_F(PushTest, AVersionStampedAheadOfThePushThatSentItIsNotWrittenOver) {
  make_share("/photos");
  auto newest = add_file("/photos/a", 10);
  for (int i = 0; newest.timestamp <= zarnu_protocol::helper::now_seconds() + 1; ++i) {
    ASSERT_LT(i, 50) << "the stamps do not run ahead";
    ASSERT_TRUE(push().ok());
    auto flushed = entries::update(*entry_at("/photos/a"), newest, 20 + i, "bafy-again-" + std::to_string(i));
    ASSERT_TRUE(flushed.ok());
    ASSERT_NE(flushed->vid, newest.vid);
    newest = *flushed;
  }
  ASSERT_TRUE(push().ok());
  ASSERT_GT(newest.timestamp, share().sync_time + 1);
  TestMember other(master());
  std::map<std::string, std::string> cids;
  for (const auto& change : read_as(other)) cids[change.vid()] = change.cid();
  ASSERT_EQ(cids[newest.vid], newest.cid);

  auto moved = *entry_at("/photos/a");
  moved.name = "renamed";
  ASSERT_TRUE(entries::move_(moved.parent, moved).ok());
  const auto written = entries::update(*entry_at("/photos/renamed"), newest, 99, "bafy-after-move");
  ASSERT_TRUE(written.ok());
  EXPECT_NE(written->vid, newest.vid);
  const auto held = versions_of("/photos/renamed");
  const auto sent_one = std::find_if(held.begin(), held.end(), [&](const auto& v) { return v.vid == newest.vid; });
  ASSERT_NE(sent_one, held.end());
  EXPECT_EQ(sent_one->cid, newest.cid);

  // The push was long before the version just made.
  sql("UPDATE client_share SET sync_time = sync_time - 10");
  const auto again = entries::update(*entry_at("/photos/renamed"), *written, 100, "bafy-in-place");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->vid, written->vid);
}

// A push records the versions it collects before its first request
// leaves, and the record stays whatever becomes of the push: content
// written over such a version after the file was moved (Mod again, so that
// its status no longer tells that it was collected; out of the share, so
// that no push of it sees the file) goes into a new version, whether the
// move and the write come while the push runs, or after a push that the
// keeper took in part before it was refused or cut off. The record says
// which versions, not up to which stamp: a push made while the clock ran a
// day ahead (it was stepped back since; or the stamps followed a version
// pulled from a member whose clock is ahead) leaves content that no push
// collected to be written in place, in the share and outside every share.
TEST_F(PushTest, WhatAPushCollectedIsRecordedBeforeItsFirstRequestLeaves) {
  enum class Then { Accepted, Refused, CutOff };
  constexpr std::uint64_t kDay = 86400;
  struct Case {
    const char* name;
    Then then;            // what becomes of the third Push request (the second group)
    bool during;          // the move and the write come while the first group is on its way
    bool out;             // the move takes the file out of the share
    std::uint64_t ahead;  // how far ahead of the clock the push ran
  };
  const Case cases[] = {
      {"moved and written while the push runs", Then::Accepted, true, false, 0},
      {"moved out of the share and written", Then::Accepted, false, true, 0},
      {"moved and written after a push refused part way", Then::Refused, false, false, 0},
      {"moved and written after a push cut off part way", Then::CutOff, false, false, 0},
      {"pushed with the clock a day ahead", Then::Accepted, false, true, kDay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = "/" + std::string(c.name);
    make_share(root);
    // Seven changes: the announcement, then groups of five and two.
    std::vector<data::Version> made;
    for (int i = 0; i < 7; ++i) made.push_back(add_file(root + "/f" + std::to_string(i)));
    // Flushed while the clock ran ahead: stamped with it.
    for (auto& v : made) {
      v.timestamp += c.ahead;
      sql("UPDATE client_version SET timestamp = " + std::to_string(v.timestamp) + " WHERE vid = '" + v.vid + "'");
    }
    const auto sent_first = made[0];
    const std::string moved_path = c.out ? root + " f0" : root + "/f0-moved";
    std::optional<data::Version> written;
    auto move_and_write = [&] {
      auto e = *entry_at(root + "/f0");
      e.name = moved_path.substr(moved_path.rfind('/') + 1);
      ASSERT_TRUE(entries::move_(c.out ? entry_at("/")->id : e.parent, e).ok());
      auto flushed = entries::update(*entry_at(moved_path), sent_first, 99, "bafy-written-over");
      ASSERT_TRUE(flushed.ok()) << flushed.error().text();
      written = *flushed;
    };
    std::size_t pushes = 0;
    before = [&](const Request& request) -> std::optional<Result<Response>> {
      if (!request.has_push()) return std::nullopt;
      const auto index = pushes++;
      if (index == 1 && c.during) move_and_write();
      if (index != 2 || c.then == Then::Accepted) return std::nullopt;
      if (c.then == Then::CutOff) throw boost::system::system_error(boost::asio::error::operation_aborted);
      return Result<Response>(zarnu_common::Err(error::Error::keeper("[E32200] disk full")));
    };
    const auto start = zarnu_protocol::helper::now_seconds() + c.ahead;
    if (c.then == Then::CutOff) {
      EXPECT_THROW(push(start), boost::system::system_error);
    } else {
      auto report = push(start);
      ASSERT_TRUE(report.ok()) << report.error().text();
      EXPECT_EQ(report->failed.has_value(), c.then == Then::Refused);
    }
    before = nullptr;
    if (!c.during) move_and_write();
    ASSERT_TRUE(written);
    EXPECT_NE(written->vid, sent_first.vid);
    const auto held = versions_of(moved_path);
    const auto kept = std::find_if(held.begin(), held.end(), [&](const auto& v) { return v.vid == sent_first.vid; });
    ASSERT_NE(kept, held.end());
    EXPECT_EQ(kept->cid, sent_first.cid);

    // Three writes (a WebDAV PUT each) of a file that no push collected,
    // outside every share and in this one, keep one version: rewritten in
    // place.
    for (const auto& path : {"/" + std::string(c.name) + " elsewhere", root + "/late"}) {
      const auto first = add_file(path);
      auto current = first;
      for (int i = 0; i < 2; ++i) {
        auto flushed = entries::update(*entry_at(path), current, 30 + i, "bafy-late-" + std::to_string(i));
        ASSERT_TRUE(flushed.ok()) << flushed.error().text();
        current = *flushed;
      }
      EXPECT_EQ(current.vid, first.vid) << path;
      EXPECT_EQ(versions_of(path).size(), 1u) << path;
    }

    // Every member gets the written content under the new vid (when it is
    // still in the share), and the first one only ever as it was first
    // sent.
    auto again = push(start);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->failed);
    TestMember other(master());
    std::map<std::string, std::set<std::string>> cids;
    for (const auto& change : read_as(other)) cids[change.vid()].insert(change.cid());
    EXPECT_EQ(cids[sent_first.vid], std::set<std::string>{sent_first.cid});
    EXPECT_EQ(cids[written->vid], c.out ? std::set<std::string>{} : std::set<std::string>{"bafy-written-over"});
  }
}

TEST_F(PushTest, AFailedSendKeepsTheSyncTimeAndTheNextPushSendsEverythingAgain) {
  struct Case {
    const char* name;
    std::size_t failing;  // which Push request fails
    std::optional<Response> answer;
    std::string failure;
    std::size_t stored;  // change events the keeper kept
  };
  Response refused;
  refused.mutable_error()->set_desc("[E32200] disk full");
  Response pull;
  pull.mutable_pull();
  const Case cases[] = {
      {"announcement refused", 0, refused, "[E32200] disk full", 0},
      {"second group refused", 2, refused, "[E32200] disk full", 5},
      {"wrong reply", 1, pull, "[E30006] unexpected keeper response", 0},
      {"transport", 2, std::nullopt, "[E30102] channel closed", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_share("/" + std::string(c.name));
    for (int i = 0; i < 7; ++i) add_file("/" + std::string(c.name) + "/f" + std::to_string(i));
    const auto events_before = rows("keeper_event");
    std::size_t pushes = 0;
    before = [&](const Request& request) -> std::optional<Result<Response>> {
      if (!request.has_push() || pushes++ != c.failing) return std::nullopt;
      if (!c.answer) return Result<Response>(zarnu_common::Err(error::Error::keeper("[E30102] channel closed")));
      if (c.answer->has_error())
        return Result<Response>(zarnu_common::Err(error::Error::keeper(c.answer->error().desc())));
      return Result<Response>(*c.answer);
    };
    auto report = push();
    ASSERT_TRUE(report.ok());
    ASSERT_TRUE(report->failed);
    EXPECT_EQ(report->failed->text(), c.failure);
    EXPECT_EQ(share().sync_time, 0u);
    const auto kept = rows("keeper_event") - events_before;
    EXPECT_EQ(kept, c.stored + (c.failing > 0 ? 1 : 0));

    before = nullptr;
    report = push();
    ASSERT_TRUE(report.ok());
    EXPECT_FALSE(report->failed);
    EXPECT_EQ(report->changes, 7u);
    EXPECT_NE(share().sync_time, 0u);
  }
}

}  // namespace
}  // namespace zarnu_protocol::client::commands::files::sync::testing
