// The pull of one share against a keeper handler, with changes crafted by
// members that live only in the test.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "common/src/random.h"
#include "protocol/src/client/commands/files/sync/announcement.h"
#include "protocol/src/client/data/author.h"
#include "protocol/src/client/files/entries.h"
#include "protocol/tests/client/commands/sync/sync_fixture.h"

namespace zarnu_protocol::client::commands::files::sync::testing {
namespace {

using Change = TestMember::Change;
using Bytes = TestMember::Bytes;

constexpr std::uint64_t kMiB = 1024 * 1024;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

class PullTest : public SyncTest {
 protected:
  // The changes go to the keeper in one Push at its current second, after
  // the member's announcement when `announce`.
  void send(TestMember& member, const std::vector<Change>& changes, bool announce = true) {
    std::vector<Request::Event> events;
    if (announce) events.push_back(member.announcement());
    for (const auto& change : changes) events.push_back(member.change_event(change));
    push_events(events);
  }
  // The keeper's clock moves on, so that what it stored can be pulled.
  Result<zarnu_common::Unit> pull_later() {
    set_now(now() + 1);
    return pull();
  }
  std::string captured_pull() {
    ::testing::internal::CaptureStdout();
    auto pulled = pull_later();
    auto output = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(pulled.ok()) << pulled.error().text();
    return output;
  }
};

TEST_F(PullTest, ChangesLandUnderTheReceiversOwnRootAndTheCurrentVersionShows) {
  make_share("/shared/photos");
  // This member's own folder of the name the author gives its root.
  const auto own = add_file("/private/a.txt", 10);
  TestMember author(master());
  const auto t = now();
  const Change first = TestMember::new_change("/private/a.txt", 0, 1'700'000'000);
  const Change big = TestMember::new_change("/private/d/e/big.bin", 3 * kMiB, 1'700'000'001);
  const Change newer = TestMember::new_change("/private/a.txt", kMiB + 1, 1'700'000'100);
  const Change older = TestMember::new_change("/private/a.txt", 7, 1'600'000'000);
  send(author, {first, big, newer, older});
  ASSERT_TRUE(pull_later().ok());

  const auto a = entry_at("/shared/photos/a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, data::EntryKind::File);
  EXPECT_EQ(a->status, data::EntryStatus::Sync);
  // The newest version is current, whatever order they came in.
  EXPECT_EQ(a->size, kMiB + 1);
  EXPECT_EQ(a->mtime, 1'700'000'100u);
  EXPECT_EQ(versions_of("/shared/photos/a.txt").size(), 3u);
  const auto b = entry_at("/shared/photos/d/e/big.bin");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size, 3 * kMiB);
  EXPECT_EQ(b->crtime, 1'700'000'001u);
  EXPECT_EQ(entry_at("/shared/photos/d")->status, data::EntryStatus::Sync);
  const auto versions = versions_of("/shared/photos/d/e/big.bin");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].vid, big.vid());
  EXPECT_EQ(versions[0].cid, big.cid());
  EXPECT_EQ(versions[0].timestamp, big.timestamp());
  auto author_row = data::author::select(author.aci());
  ASSERT_TRUE(author_row.ok() && author_row->has_value());
  EXPECT_EQ(versions[0].aid, (*author_row)->id);

  // Untouched: the member's own file outside the share.
  const auto mine = versions_of("/private/a.txt");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].vid, own.vid);
  EXPECT_EQ(entry_at("/private/a.txt")->size, 10u);
  EXPECT_EQ(mark(kAnnouncementAction), t);
  EXPECT_EQ(mark(kChangeAction), t);
}

TEST_F(PullTest, WhatCannotBeOpenedOrAppliedIsPassedOverAndTheRestApplied) {
  make_share("/photos");
  TestMember author(master());
  TestMember unannounced(master());
  TestMember liar(master());
  TestMember victim(master());
  send(author, {TestMember::new_change("/p/dir/in", 1, 1), TestMember::new_change("/p/file", 1, 1)});

  auto change = [](const std::string& path, auto edit) {
    auto c = TestMember::new_change(path, 1, 1);
    edit(c);
    return c;
  };
  auto keep = [](Change&) {};
  auto tampered = author.change_event(TestMember::new_change("/p/tampered", 1, 1));
  tampered.mutable_content()->back() ^= 0x01;
  struct Case {
    const char* name;
    Request::Event event;
    std::string sender;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"garbage", author.sealed_event(bytes_of("garbage")), author.sender(), "[E30004] "},
      {"no change", author.sealed_event({}), author.sender(),
       "[E30004] failed to decode Protobuf message: Event.content: "},
      {"31-byte key", author.change_event(change("/p/short-key", [](Change& c) { c.set_key(std::string(31, 'k')); })),
       author.sender(), "key not 32 bytes"},
      {"no cid", author.change_event(change("/p/no-cid", [](Change& c) { c.clear_cid(); })), author.sender(),
       "change without cid"},
      {"15-byte uid", author.change_event(change("/p/short-uid", [](Change& c) { c.set_uid(std::string(15, 'u')); })),
       author.sender(), "uid not 16 bytes"},
      // A CID ends up in HTTP headers, a vid in console lines.
      {"cid with a line break",
       author.change_event(change("/p/cr-lf", [](Change& c) { c.set_cid("bafk\r\nX-Injected: 1"); })), author.sender(),
       "id not visible ASCII"},
      {"vid with a space", author.change_event(change("/p/spaced", [](Change& c) { c.set_vid("a b"); })),
       author.sender(), "id not visible ASCII"},
      // Refused by the store, either would hold back every later change.
      {"size past the store", author.change_event(change("/p/huge", [](Change& c) { c.set_size(1ull << 63); })),
       author.sender(), "size or time out of range"},
      {"time past the store", author.change_event(change("/p/far-future", [](Change& c) { c.set_timestamp(~0ull); })),
       author.sender(), "size or time out of range"},
      {"dot dot", author.change_event(change("/p/../escape", keep)), author.sender(),
       "path with a \".\" or \"..\" name"},
      {"relative", author.change_event(change("p/relative", keep)), author.sender(), "path without leading \"/\""},
      {"onto a directory", author.change_event(change("/p/dir", keep)), author.sender(), "path onto a directory"},
      {"below a file", author.change_event(change("/p/file/x", keep)), author.sender(), "path below a file"},
      {"replay", author.replayed_event(bytes_of("again")), author.sender(), "already applied"},
      {"bad signature", tampered, author.sender(), "[E30010] "},
      {"unknown sender", unannounced.change_event(change("/p/unannounced", keep)), unannounced.sender(),
       "unknown sender"},
      {"another's announcement", liar.announcement_as(liar.sender(), victim.distribution()), liar.sender(),
       "announcement of another sender"},
      {"sealed for another share",
       TestMember(zarnu_common::random_array<32>()).announcement_as(liar.sender(), liar.distribution()), liar.sender(),
       "[E30011] verification failure"},
      {"victim unknown", victim.change_event(change("/p/victim", keep)), victim.sender(), "unknown sender"},
  };
  // More than 25,000 ahead of the receiving chain.
  for (int i = 0; i < 25001; ++i) author.sealed_event(bytes_of("never sent"));
  cases.push_back({"too far ahead", author.change_event(change("/p/far", keep)), author.sender(), "[E30010] "});
  for (const auto& c : cases) push_events({c.event});
  // Then a member whose chain is in order.
  TestMember late(master());
  send(late, {TestMember::new_change("/p/late", 1, 1)});

  const auto output = captured_pull();
  for (const auto& c : cases) {
    bool found = false;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      found = found || (line.find("Skipped - sender: " + c.sender + "   time: ") != std::string::npos &&
                        line.find("   reason: " + c.reason) != std::string::npos);
    }
    EXPECT_TRUE(found) << c.name << ":\n" << output;
  }
  EXPECT_TRUE(entry_at("/photos/dir/in"));
  EXPECT_EQ(entry_at("/photos/file")->kind, data::EntryKind::File);
  EXPECT_TRUE(entry_at("/photos/late"));
  for (const char* path : {"/photos/short-key", "/photos/no-cid", "/photos/short-uid", "/photos/cr-lf",
                           "/photos/spaced", "/photos/huge", "/photos/far-future", "/escape", "/photos/relative",
                           "/photos/tampered", "/photos/unannounced", "/photos/victim", "/photos/far", "/p"}) {
    EXPECT_FALSE(entry_at(path)) << path;
  }
  EXPECT_EQ(versions_of("/photos/dir/in").size(), 1u);
  EXPECT_TRUE(versions_of("/photos/dir").empty());

  // Passed over means done with: the next pull fetches none of it again.
  const auto again = captured_pull();
  EXPECT_EQ(again.find("Skipped"), std::string::npos) << again;
}

TEST_F(PullTest, AMembersOwnEventsComeBackAndAreLeftAlone) {
  make_share("/photos");
  for (int i = 0; i < 3; ++i) add_file("/photos/f" + std::to_string(i));
  ASSERT_TRUE(push().ok());
  const auto stored = versions();
  const auto output = captured_pull();
  EXPECT_EQ(versions(), stored);
  EXPECT_EQ(output.find("Skipped"), std::string::npos) << output;
  EXPECT_EQ(output.find("ChangeEvent"), std::string::npos) << output;
  EXPECT_NE(mark(kChangeAction), 0u);
}

// A store failure half way through a page: one that fails its statement
// (RAISE(ABORT)) keeps the changes before it, one that ends the whole
// transaction by itself (a full disk, an I/O error; here RAISE(ROLLBACK))
// takes them along. Either way the next pull applies every change once:
// the sender-key records that opened changes a rollback took must go too,
// or those changes would pass for applied.
struct StoreFailure {
  const char* raise;
  std::uint64_t versions_kept;
};

class FailingStorePullTest : public PullTest, public ::testing::WithParamInterface<StoreFailure> {};

TEST_P(FailingStorePullTest, EndsThePullAndTheNextAppliesEachChangeOnce) {
  make_share("/photos");
  TestMember author(master());
  std::vector<Change> changes;
  for (int i = 0; i < 4; ++i) changes.push_back(TestMember::new_change("/p/f" + std::to_string(i), 1, 1));
  send(author, changes);
  sql("CREATE TRIGGER refuse BEFORE INSERT ON client_version WHEN NEW.vid = '" + changes[2].vid() +
      "' BEGIN SELECT RAISE(" + GetParam().raise + ", 'disk says no'); END;");
  auto failed = pull_later();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "[E30200] disk says no");
  EXPECT_EQ(versions(), GetParam().versions_kept);
  EXPECT_FALSE(entry_at("/photos/f2")) << "a file is stored with its version or not at all";
  EXPECT_EQ(mark(kChangeAction), 0u);
  EXPECT_NE(mark(kAnnouncementAction), 0u);

  sql("DROP TRIGGER refuse;");
  ASSERT_TRUE(pull_later().ok());
  EXPECT_EQ(versions(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(versions_of("/photos/f" + std::to_string(i)).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Failures, FailingStorePullTest,
                         ::testing::Values(StoreFailure{"ABORT", 2}, StoreFailure{"ROLLBACK", 0}),
                         [](const auto& failure) { return std::string(failure.param.raise); });

// A member that announces another's chain under its own name (it can
// only do so after seeing that announcement, so a second later) is passed
// over: its row would take the other sender's place, and that sender's
// changes would no longer open.
TEST_F(PullTest, AChainAnnouncedAgainUnderAnotherNameIsPassedOver) {
  make_share("/photos");
  TestMember author(master());
  TestMember copycat(master());
  push_events({author.announcement()});
  set_now(now() + 1);
  auto copied = author.distribution();
  copied.set_sender(copycat.sender());
  push_events({copycat.announcement_as(copycat.sender(), copied)});
  set_now(now() + 1);
  send(author, {TestMember::new_change("/p/a", 1, 1)}, false);

  const auto output = captured_pull();
  EXPECT_NE(output.find("Skipped - sender: " + copycat.sender()), std::string::npos) << output;
  EXPECT_NE(output.find("reason: chain of another sender"), std::string::npos) << output;
  EXPECT_TRUE(entry_at("/photos/a")) << output;
}

TEST_F(PullTest, APullCutAfterItsFirstPageTakesTheRestNextTime) {
  make_share("/photos");
  TestMember author(master());
  std::vector<Change> changes;
  for (int i = 0; i < 7; ++i) changes.push_back(TestMember::new_change("/p/f" + std::to_string(i), 1, 1));
  send(author, changes);
  before = [](const Request& request) -> std::optional<Result<Response>> {
    if (request.has_pull() && request.pull().action() == kChangeAction && request.pull().batch() == 1) {
      return Result<Response>(zarnu_common::Err(error::Error::keeper("Failed to dial the requested peer")));
    }
    return std::nullopt;
  };
  auto cut = pull_later();
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(), "Failed to dial the requested peer");
  EXPECT_EQ(versions(), 5u);
  EXPECT_EQ(mark(kChangeAction), 0u);

  before = nullptr;
  ASSERT_TRUE(pull_later().ok());
  EXPECT_EQ(versions(), 7u);
}

// A keeper that does not page as asked: the pull ends with the unexpected
// response error at the first page that cannot follow the one before it,
// instead of asking for pages for ever; a keeper that pages as asked goes
// on through pages of one second.
TEST_F(PullTest, APageThatCannotFollowTheOneBeforeEndsThePull) {
  make_share("/photos");
  TestMember author(master());
  std::vector<Change> changes;
  for (int i = 0; i < 7; ++i) changes.push_back(TestMember::new_change("/p/f" + std::to_string(i), 1, 1));
  send(author, changes);
  const auto stored = keeper_events(kChangeAction);
  ASSERT_EQ(stored.size(), 7u);
  // Events from..to of the keeper's, `shift` seconds earlier.
  const auto page = [&](std::size_t from, std::size_t to, std::uint64_t shift) {
    Response response;
    auto* pull = response.mutable_pull();
    for (auto i = from; i < to; ++i) {
      auto* event = pull->add_events();
      *event = stored[i];
      event->set_timestamp(event->timestamp() - shift);
    }
    return response;
  };
  struct Case {
    std::string what;
    std::function<Response(std::uint32_t batch)> answer;
  };
  const std::vector<Case> cases = {
      {"the first page for every batch", [&](std::uint32_t) { return page(0, 5, 0); }},
      {"a second page older than the first",
       [&](std::uint32_t batch) { return batch == 0 ? page(0, 5, 0) : page(5, 7, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    before = [&](const Request& request) -> std::optional<Result<Response>> {
      if (!request.has_pull() || request.pull().action() != kChangeAction) return std::nullopt;
      // Where the pull would not stop by itself.
      if (request.pull().batch() > 20) return Result<Response>(zarnu_common::Err(error::Error::keeper("still asking")));
      return Result<Response>(c.answer(request.pull().batch()));
    };
    sent.clear();
    auto pulled = pull_later();
    ASSERT_FALSE(pulled.ok());
    EXPECT_EQ(pulled.error().text(), "[E30006] unexpected keeper response");
    std::vector<std::uint32_t> batches;
    for (const auto& r : sent) {
      if (r.has_pull() && r.pull().action() == kChangeAction) batches.push_back(r.pull().batch());
    }
    EXPECT_EQ(batches, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(mark(kChangeAction), 0u);
  }

  before = nullptr;
  ASSERT_TRUE(pull_later().ok());
  EXPECT_EQ(versions(), 7u);
  EXPECT_EQ(mark(kChangeAction), stored.back().timestamp());
}

// An announcement that reaches the keeper after the pull read the
// announcements: the first change of its sender fetches them once more.
TEST_F(PullTest, AChangeOfAnUnknownSenderFetchesTheAnnouncementsOnce) {
  make_share("/photos");
  TestMember author(master());
  TestMember stranger(master());
  const auto announcement = author.announcement();
  push_events({author.change_event(TestMember::new_change("/p/late", 1, 1)),
               stranger.change_event(TestMember::new_change("/p/stranger", 1, 1))});
  bool stored = false;
  before = [&](const Request& request) -> std::optional<Result<Response>> {
    if (!stored && request.has_pull() && request.pull().action() == kChangeAction) {
      stored = true;
      store_event(announcement, now());
      set_now(now() + 1);
    }
    return std::nullopt;
  };
  const auto output = captured_pull();
  EXPECT_TRUE(entry_at("/photos/late"));
  EXPECT_FALSE(entry_at("/photos/stranger"));
  EXPECT_NE(output.find("Skipped - sender: " + stranger.sender()), std::string::npos) << output;
  std::size_t announcement_pulls = 0;
  for (const auto& r : sent) announcement_pulls += r.has_pull() && r.pull().action() == kAnnouncementAction;
  EXPECT_EQ(announcement_pulls, 2u);
}

TEST_F(PullTest, TwoPullsAndTwoPushesOfOneShareAtOnceApplyAndSendEachChangeOnce) {
  make_share("/photos");
  TestMember author(master());
  std::vector<Change> changes;
  for (int i = 0; i < 12; ++i) changes.push_back(TestMember::new_change("/p/f" + std::to_string(i), 1, 1));
  send(author, changes);
  for (int i = 0; i < 6; ++i) add_file("/photos/mine" + std::to_string(i));
  // Made before this second, so that a push that saw the other's sync
  // time would collect none of them again.
  sql("UPDATE client_version SET timestamp = timestamp - 10");
  set_now(now() + 1);
  const auto events_before = rows("keeper_event");

  std::vector<std::thread> threads;
  std::vector<std::string> failures(4);
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto pulled = pull();
      if (!pulled) failures[i] = pulled.error().text();
    });
    threads.emplace_back([&, i] {
      auto pushed = push();
      if (!pushed) failures[2 + i] = pushed.error().text();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(versions(), 12u + 6u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(versions_of("/photos/f" + std::to_string(i)).size(), 1u);
  // One announcement and six changes, once.
  EXPECT_EQ(rows("keeper_event") - events_before, 7u);
}

}  // namespace
}  // namespace zarnu_protocol::client::commands::files::sync::testing
