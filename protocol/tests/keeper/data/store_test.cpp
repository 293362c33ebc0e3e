// The keeper store over a "data" file of its own: its tables and indexes,
// how values map to columns and back, and the operations that write
// several rows at once.
#include <array>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "protocol/src/client/data/data.h"
#include "protocol/src/keeper/data/data.h"
#include "protocol/src/keeper/data/event.h"
#include "protocol/src/keeper/data/invite.h"
#include "protocol/src/keeper/data/member.h"
#include "protocol/src/keeper/data/pass.h"
#include "protocol/tests/client/data/store_fixture.h"

namespace zarnu_protocol::testing {
namespace {

namespace data = keeper::data;
using data::Bytes;
using data::Key32;
using data::event::Event;
using zarnu_common::sqlite::Row;

// 2^63 is one more than the largest signed 64-bit integer, which is the widest integer an SQLite
// column holds. The tests use it as the first refused value and kTooLarge - 1 as the last accepted
// one.
constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 63;
constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// Equal fills give equal keys and different fills give different ones. key(0) is the same 32 bytes
// as SQL's zeroblob(32), which is how the store's reads find rows that a test wrote by hand.
Key32 key(std::uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

// The group is fixed, and one seed gives the same ciphertext on each call. The tests rely on this
// both to provoke a clash on uid and to compare a stored uid with a newly computed one.
types::UidCiphertext uid(std::uint8_t seed) {
  groupcred::Aci aci{};
  aci.fill(seed);
  const auto group = groupcred::GroupSecretParams::derive(groupcred::GroupMasterKey(key(0x42)));
  return types::UidCiphertext(group.encrypt_aci(aci));
}

// The default action is the one that page() asks for, so an event made without an action shows up
// in pages. Content is unique over the whole table, so events meant to be stored together need
// different texts.
Event event(std::uint8_t sid, std::string sender, std::string content, std::uint64_t timestamp,
            std::uint64_t action = 2) {
  return Event{key(sid), std::move(sender), Bytes(content.begin(), content.end()), action, timestamp};
}

class KeeperStoreTest : public StoreTest {
 protected:
  bool init_tables() const override { return false; }
  // A fatal failure in here makes GoogleTest skip the test body, so no test runs against half-made
  // tables.
  void SetUp() override {
    StoreTest::SetUp();
    if (keeper_tables()) {
      auto done = data::init();
      ASSERT_TRUE(done.ok()) << done.error().text();
    }
  }
  // SetUp asks this at run time, after construction, so a derived fixture's override takes effect
  // and can hold the tables back.
  virtual bool keeper_tables() const { return true; }

  struct MasterRow {
    std::string type, name, table;
    bool operator==(const MasterRow&) const = default;
  };
  // Names starting with sqlite_ are left out because SQLite adds indexes of its own for UNIQUE
  // columns. No order is requested: the rows come as they lie in the schema table, which is
  // creation order for a new file.
  std::vector<MasterRow> master() {
    auto c = raw();
    auto rows =
        c.query_all("SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'", {}, [](Row& r) {
          MasterRow m;
          m.type = r.text(0);
          m.name = r.text(1);
          m.table = r.text(2);
          return m;
        });
    // This has to be EXPECT: GoogleTest's fatal assertions return without a value and do not
    // compile in a function that returns one. The failure is recorded and the caller gets an empty
    // list.
    EXPECT_TRUE(rows.ok()) << error_text(rows);
    return rows.ok() ? *rows : std::vector<MasterRow>{};
  }

  // A failing statement is fatal to this helper only; the calling test is marked as failed but
  // carries on with its next line.
  void execute(const std::string& sql) {
    auto c = raw();
    auto done = c.execute_batch(sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().text();
  }

  // Asks for action 2 only. Both time bounds are exclusive, offset counts the rows skipped inside
  // the window, and a failed read is recorded and gives an empty page.
  std::vector<Event> page(std::uint8_t sid, std::uint64_t after, std::uint64_t before, std::uint64_t offset,
                          std::uint64_t limit = 5) {
    auto rows = data::event::select(key(sid), 2, after, before, offset, limit);
    EXPECT_TRUE(rows.ok()) << error_text(rows);
    return rows.ok() ? *rows : std::vector<Event>{};
  }
};

// ------------------------------------------------------------------ tables

class KeeperSchemaTest : public KeeperStoreTest {
 protected:
  // Leaves the tables unmade, so that each test here can run data::init itself and look at what it
  // does.
  bool keeper_tables() const override { return false; }
};

TEST_F(KeeperSchemaTest, TablesAndIndexesInCreationOrderBeforeTheClients) {
  ASSERT_TRUE(data::init().ok());
  ASSERT_TRUE(client::data::init().ok());
  const auto all = master();
  // The client's entries follow in the same list, so only the first eight are compared. An added
  // keeper table or index needs this number raised along with the list below.
  const std::vector<MasterRow> keeper(all.begin(), all.begin() + 8);
  EXPECT_EQ(keeper, (std::vector<MasterRow>{
                        {"table", "keeper_event", "keeper_event"},
                        {"index", "idx_sid_action_timestamp", "keeper_event"},
                        {"index", "idx_sid_action_timestamp_sender", "keeper_event"},
                        {"table", "keeper_invite", "keeper_invite"},
                        {"table", "keeper_member", "keeper_member"},
                        {"index", "idx_member_sid", "keeper_member"},
                        {"table", "keeper_pass", "keeper_pass"},
                        {"index", "idx_sid", "keeper_pass"},
                    }));
  // The client's idx_sid statement found the name taken and left it.
  EXPECT_EQ(count("sqlite_master WHERE name = 'idx_sid'"), 1u);
}

TEST_F(KeeperSchemaTest, InitTwiceKeepsEveryRow) {
  ASSERT_TRUE(data::init().ok());
  const Event e = event(1, "a", "x", 10);
  // The braces form a view of one event, so the batch insert takes it without a vector; the event
  // has to live until the call returns.
  ASSERT_TRUE(data::event::insert({&e, 1}).ok());
  ASSERT_TRUE(data::member::insert({key(1), uid(1), 254}).ok());
  const auto before = master();
  auto again = data::init();
  ASSERT_TRUE(again.ok()) << error_text(again);
  EXPECT_EQ(master(), before);
  EXPECT_EQ(count("keeper_event"), 1u);
  EXPECT_EQ(count("keeper_member"), 1u);
}

// Code 26 is SQLite's SQLITE_NOTADB. SQLite reads a file's header only when a statement needs it,
// so such a file shows up with the first statement and not on opening. The rfind from position 0
// is a prefix test, which leaves the rest of the debug text free to change.
TEST_F(KeeperSchemaTest, DataThatIsNotADatabaseFailsAtTheFirstTable) {
  std::ofstream("data") << std::string(2048, 'z');
  auto r = data::init();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "file is not a database");
  EXPECT_EQ(r.error().debug().rfind("Sqlite(SqliteFailure { code: 26", 0), 0u) << r.error().debug();
}

// ------------------------------------------------------------------ values

TEST_F(KeeperStoreTest, WritesOfTwoToTheSixtyThirdAreRefusedBeforeRunning) {
  // The largest value that fits is accepted, which puts the limit exactly between kTooLarge - 1
  // and kTooLarge. This is also the one member row counted at the end.
  ASSERT_TRUE(data::member::insert({key(1), uid(1), kTooLarge - 1}).ok());
  const Event large_action = event(1, "a", "x", 10, kTooLarge);
  const Event large_time = event(1, "a", "y", kTooLarge);
  data::invite::Invite invite{key(7), key(1), kTooLarge, 0, 0, false, {1}};
  // The calls run in order while this list is being built; the loop below only compares texts.
  // Each call has one value out of range and the rest valid, so the refusal can come from that
  // value alone.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"event action", error_text(data::event::insert({&large_action, 1}))},
      {"event timestamp", error_text(data::event::insert({&large_time, 1}))},
      {"invite expiration", error_text(data::invite::insert(invite))},
      {"member role", error_text(data::member::insert({key(1), uid(2), kTooLarge}))},
      {"select after", error_text(data::event::select(key(1), 2, kTooLarge, 0, 0, 5))},
      {"select action", error_text(data::event::select(key(1), kTooLarge, 0, 100, 0, 5))},
  };
  for (const auto& [what, text] : refusals) EXPECT_EQ(text, kOutOfRange) << what;
  EXPECT_EQ(count("keeper_event"), 0u);
  EXPECT_EQ(count("keeper_invite"), 0u);
  EXPECT_EQ(count("keeper_member"), 1u);
}

// A row that does not fit its record fails the whole read, also for the
// good rows around it. (A keeper_event row with a short sid or a negative
// action or timestamp lies outside every window a page can ask for.)
TEST_F(KeeperStoreTest, OneBadStoredRowFailsTheWholeRead) {
  const char* insert_event = "INSERT INTO keeper_event (sid, sender, content, action, timestamp) VALUES ";
  struct Case {
    std::string rows;  // stored by hand, bypassing the store's checks
    std::function<std::string()> read;
    const char* text;
  };
  // The window from 0 to 100 with a limit of 5 takes in all three rows stored at 10, 20 and 30, so
  // the read has to pass the bad one in the middle.
  auto read_events = [] { return error_text(data::event::select(key(0), 2, 0, 100, 0, 5)); };
  // Indexes in the messages count selected columns from zero: for an event, sid is 0, sender 1 and
  // content 2. SQLite lets a text value sit in the content column, and the CAST turns the single
  // byte ff into text without checking that it is UTF-8.
  const Case cases[] = {
      {std::string(insert_event) + "(zeroblob(32), 'a', x'01', 2, 10), (zeroblob(32), 'b', 'text', 2, 20)," +
           " (zeroblob(32), 'c', x'03', 2, 30)",
       read_events, "invalid column type TEXT at index 2, expected BLOB"},
      {std::string(insert_event) + "(zeroblob(32), 'a', x'01', 2, 10)," +
           " (zeroblob(32), CAST(x'ff' AS TEXT), x'02', 2, 20), (zeroblob(32), 'c', x'03', 2, 30)",
       read_events, "conversion error at index 1: invalid UTF-8 text"},
      {"INSERT INTO keeper_pass (pid, sid, key, content, verdict) VALUES (zeroblob(32), zeroblob(31), x'', x'', x'')",
       [] { return error_text(data::pass::select(key(0))); },
       "conversion error at index 1: expected a BLOB of 32 bytes, found 31"},
      {"INSERT INTO keeper_invite (iid, sid, expiration_time, max_requests, amount_requests, confirm, key)"
       " VALUES (zeroblob(32), zeroblob(31), 0, 0, 0, 0, x'01')",
       [] { return error_text(data::invite::select(key(0))); },
       "conversion error at index 1: expected a BLOB of 32 bytes, found 31"},
      {"INSERT INTO keeper_invite (iid, sid, expiration_time, max_requests, amount_requests, confirm, key)"
       " VALUES (zeroblob(32), zeroblob(32), -3, 0, 0, 0, x'01')",
       [] { return error_text(data::invite::select(key(0))); }, "integral value out of range at index 2: -3"},
  };
  for (const auto& k : cases) {
    // The cases reuse values in unique columns, such as the content x'01' in the first two, so
    // rows left from one case would make the next insert fail.
    execute("DELETE FROM keeper_event; DELETE FROM keeper_pass; DELETE FROM keeper_invite;");
    execute(k.rows);
    EXPECT_EQ(k.read(), k.text) << k.rows;
  }
}

TEST_F(KeeperStoreTest, InviteFieldsRoundTripAndTheirRanges) {
  // Takes the upper edges: 2^63 - 1 for the expiration and 2^32 - 1 for the request limit,
  // together with an empty key, which has to come back empty.
  const data::invite::Invite invite{key(7), key(1), kTooLarge - 1, 4294967295u, 0, true, {}};
  ASSERT_TRUE(data::invite::insert(invite).ok());
  auto back = data::invite::select(key(7));
  ASSERT_TRUE(back.ok()) << back.error().text();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, invite);
  // An unknown invite is not an error: the read succeeds and holds no value, so callers have to
  // check both levels.
  auto none = data::invite::select(key(8));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // A flag written by hand as 5 still reads as true, so the read does not insist on 1.
  execute("UPDATE keeper_invite SET confirm = 5");
  back = data::invite::select(key(7));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE((*back)->confirm);
  // 4294967296 is 2^32, one more than a 32-bit count holds. The read fails and does not wrap the
  // value to 0; index 4 is amount_requests, after iid, sid, expiration_time and max_requests.
  execute("UPDATE keeper_invite SET amount_requests = 4294967296");
  back = data::invite::select(key(7));
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().text(), "integral value out of range at index 4: 4294967296");
}

TEST_F(KeeperStoreTest, UniqueColumnsNameTableAndColumn) {
  const Event first = event(1, "a", "same", 10);
  const Event second = event(2, "b", "same", 11);
  ASSERT_TRUE(data::event::insert({&first, 1}).ok());
  ASSERT_TRUE(data::invite::insert({key(7), key(1), 0, 0, 0, false, {1, 2}}).ok());
  ASSERT_TRUE(data::pass::insert({key(9), key(1), {1}, {2}, {}}, 100).ok());
  ASSERT_TRUE(data::member::insert({key(1), uid(1), 254}).ok());
  // Each insert repeats a stored value in one unique column and differs in the others, so the
  // message can name only that column. The pass limit of 100 is far from reached and cannot be
  // what stops the pass.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {error_text(data::event::insert({&second, 1})), "UNIQUE constraint failed: keeper_event.content"},
      {error_text(data::invite::insert({key(7), key(1), 0, 0, 0, false, {3}})),
       "UNIQUE constraint failed: keeper_invite.iid"},
      {error_text(data::invite::insert({key(8), key(2), 0, 0, 0, false, {1, 2}})),
       "UNIQUE constraint failed: keeper_invite.key"},
      {error_text(data::pass::insert({key(9), key(2), {}, {}, {}}, 100)), "UNIQUE constraint failed: keeper_pass.pid"},
      // The uid is unique across shares.
      {error_text(data::member::insert({key(2), uid(1), 3})), "UNIQUE constraint failed: keeper_member.uid"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
  EXPECT_EQ(count("keeper_event"), 1u);
  EXPECT_EQ(count("keeper_invite"), 1u);
  EXPECT_EQ(count("keeper_pass"), 1u);
  EXPECT_EQ(count("keeper_member"), 1u);

  // The member row holds the 65-byte form of the ciphertext.
  auto c = raw();
  // Reads the column over a separate connection, past the store's own mapping. The result wraps an
  // optional row, hence the two dereferences.
  auto stored = c.query_one("SELECT uid FROM keeper_member", {}, [](Row& r) { return r.blob(0); });
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(**stored, uid(1).serialize());
  EXPECT_EQ((*stored)->size(), 65u);
}

TEST_F(KeeperStoreTest, KeptSharesAreThoseWithMemberRows) {
  auto before = data::member::kept(key(1));
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(*before);
  ASSERT_TRUE(data::member::insert({key(1), uid(1), 254}).ok());
  // One member row is enough to make a share kept, and it counts for its own share only: key(2)
  // stays unkept.
  EXPECT_TRUE(*data::member::kept(key(1)));
  EXPECT_FALSE(*data::member::kept(key(2)));
}

// ------------------------------------------------------------------ events

TEST_F(KeeperStoreTest, EventsOfOnePushLandAllOrNone) {
  const std::vector<Event> stored = {event(1, "a", "old", 5)};
  ASSERT_TRUE(data::event::insert(stored).ok());
  // The third event repeats the stored content "old". Two good events come before it, so a count
  // that stays at 1 shows that p1 and p2 were undone, and not merely that the insert stopped
  // there.
  const std::vector<Event> push = {event(1, "a", "p1", 10), event(1, "a", "p2", 10), event(1, "a", "old", 10),
                                   event(1, "a", "p4", 10)};
  auto refused = data::event::insert(push);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "UNIQUE constraint failed: keeper_event.content");
  EXPECT_EQ(count("keeper_event"), 1u);

  // An empty push succeeds and stores nothing, so callers need no check of their own.
  const std::vector<Event> none;
  EXPECT_TRUE(data::event::insert(none).ok());
  EXPECT_EQ(count("keeper_event"), 1u);
}

TEST_F(KeeperStoreTest, WindowBoundsAreExclusiveAndOrderIsTimeSenderThenStoring) {
  // Stored out of order on purpose. The last two differ from the rest only in share or action and
  // must not appear in any page below, which leaves seven events that can be listed.
  std::vector<Event> events = {
      event(1, "b", "t10-b", 10), event(1, "a", "t10-a", 10),       event(1, "\xc3\xa9", "t10-e", 10),
      event(1, "B", "t10-B", 10), event(1, "a", "t10-a2", 10),      event(1, "a", "t5", 5),
      event(1, "a", "t20", 20),   event(2, "a", "other share", 10), event(1, "a", "other action", 10, 3),
  };
  ASSERT_TRUE(data::event::insert(events).ok());
  auto contents = [](const std::vector<Event>& page) {
    std::vector<std::string> out;
    for (const auto& e : page) out.emplace_back(e.content.begin(), e.content.end());
    return out;
  };
  // Byte order of the sender ("B" < "a" < "b" < "é"), then storing order.
  EXPECT_EQ(contents(page(1, 5, 20, 0, 10)), (std::vector<std::string>{"t10-B", "t10-a", "t10-a2", "t10-b", "t10-e"}));
  EXPECT_EQ(contents(page(1, 4, 21, 0, 10)),
            (std::vector<std::string>{"t5", "t10-B", "t10-a", "t10-a2", "t10-b", "t10-e", "t20"}));
  // The window holds seven events. Skipping two (t5 and t10-B) and taking two gives t10-a and
  // t10-a2, an offset of seven leaves nothing, and no whole number lies between the bounds 10 and
  // 11.
  EXPECT_EQ(contents(page(1, 4, 21, 2, 2)), (std::vector<std::string>{"t10-a", "t10-a2"}));
  EXPECT_TRUE(page(1, 4, 21, 7).empty());
  EXPECT_TRUE(page(1, 10, 11, 0).empty());
  // events[3] is t10-B, stored fourth but first by sender. The whole event is compared, so sid,
  // sender, action and timestamp have to survive the read too.
  EXPECT_EQ(page(1, 5, 20, 0, 1)[0], events[3]);
}

// A page walks the (sid, action, timestamp, sender) index in its own order
// instead of sorting the window.
TEST_F(KeeperStoreTest, PagesUseTheOrderOfTheIndex) {
  // The statement is spelled out here and not taken from the store, so a change to the store's
  // query has to be repeated here. Column 3 of the plan is its readable detail, where a sort would
  // show as a TEMP B-TREE. Equal index entries lie in rowid order, which is what lets the id
  // tie-break come without a sort.
  auto c = raw();
  auto plan = c.query_all(
      "EXPLAIN QUERY PLAN SELECT sid, sender, content, action, timestamp FROM keeper_event"
      " WHERE sid = ? AND action = ? AND timestamp > ? AND timestamp < ?"
      " ORDER BY timestamp ASC, sender ASC, id ASC LIMIT ?, ?",
      {key(1), std::uint64_t{2}, std::uint64_t{0}, std::uint64_t{100}, std::uint64_t{5}, std::uint64_t{5}},
      [](Row& r) { return r.text(3); });
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  std::string steps;
  for (const auto& s : *plan) steps += s + "\n";
  EXPECT_NE(steps.find("USING INDEX idx_sid_action_timestamp_sender"), std::string::npos) << steps;
  EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
}

// ------------------------------------------------------------------ passes

TEST_F(KeeperStoreTest, PendingPassesAreBoundedPerShareAndListedOldestFirst) {
  for (std::uint8_t i = 1; i <= 3; ++i) {
    auto stored = data::pass::insert({key(i), key(1), {i}, {i}, {}}, 3);
    ASSERT_TRUE(stored.ok());
    EXPECT_TRUE(*stored);
  }
  // A full share is reported as a successful call holding false, which keeps it apart from a
  // database error. Nothing is stored.
  auto full = data::pass::insert({key(4), key(1), {}, {}, {}}, 3);
  ASSERT_TRUE(full.ok());
  EXPECT_FALSE(*full);
  EXPECT_TRUE(*data::pass::insert({key(5), key(2), {}, {}, {}}, 3));  // another share has its own count
  EXPECT_EQ(count("keeper_pass"), 4u);

  // A verdict frees a place; the accepted pass leaves the list.
  auto accepted = data::pass::accept(key(1), key(2), {key(1), uid(1), 3}, Bytes{9});
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  EXPECT_TRUE(*accepted);
  EXPECT_TRUE(*data::pass::insert({key(6), key(1), {}, {}, {}}, 3));
  auto pending = data::pass::select_pending(key(1));
  ASSERT_TRUE(pending.ok());
  std::vector<std::uint8_t> pids;
  for (const auto& p : *pending) pids.push_back(p.pid[0]);
  EXPECT_EQ(pids, (std::vector<std::uint8_t>{1, 3, 6}));
  // The accepted pass is off the pending list but its row remains, and a read by pid still returns
  // it with the verdict.
  EXPECT_EQ((*data::pass::select(key(2)))->verdict, Bytes{9});
}

TEST_F(KeeperStoreTest, PassesAreTakenWithinTheirShare) {
  ASSERT_TRUE(*data::pass::insert({key(1), key(1), {}, {}, {}}, 100));
  // The pass exists but belongs to share 1, so share 2 gets false, the same answer as for a pid
  // that does not exist. The member count of 0 below shows that neither attempt added its member.
  auto foreign_accept = data::pass::accept(key(2), key(1), {key(2), uid(1), 3}, Bytes{9});
  ASSERT_TRUE(foreign_accept.ok());
  EXPECT_FALSE(*foreign_accept);
  auto missing_accept = data::pass::accept(key(1), key(9), {key(1), uid(1), 3}, Bytes{9});
  ASSERT_TRUE(missing_accept.ok());
  EXPECT_FALSE(*missing_accept);
  EXPECT_EQ(count("keeper_member"), 0u);
  auto foreign_remove = data::pass::remove(key(2), key(1));
  ASSERT_TRUE(foreign_remove.ok());
  EXPECT_FALSE(*foreign_remove);
  EXPECT_EQ(count("keeper_pass"), 1u);
  EXPECT_TRUE(*data::pass::remove(key(1), key(1)));
  EXPECT_EQ(count("keeper_pass"), 0u);
}

// The member row and the verdict land together or not at all.
TEST_F(KeeperStoreTest, AcceptIsOneTransaction) {
  ASSERT_TRUE(*data::pass::insert({key(1), key(1), {}, {}, {}}, 100));
  ASSERT_TRUE(data::member::insert({key(1), uid(1), 254}).ok());
  // uid(1) already has a row, so adding the member fails; the next attempt has a free uid but a
  // role that does not fit. Both are errors, unlike the plain false for a pass that is not found.
  auto taken = data::pass::accept(key(1), key(1), {key(1), uid(1), 3}, Bytes{9});
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().text(), "UNIQUE constraint failed: keeper_member.uid");
  auto role = data::pass::accept(key(1), key(1), {key(1), uid(2), kTooLarge}, Bytes{9});
  ASSERT_FALSE(role.ok());
  EXPECT_EQ(role.error().text(), kOutOfRange);

  // The trigger makes any write of a verdict fail. With a free uid and a valid role, the member
  // row itself has nothing against it, so the count staying at 1 shows that it was not kept
  // without its verdict.
  execute(
      "CREATE TRIGGER no_verdict BEFORE UPDATE OF verdict ON keeper_pass"
      " BEGIN SELECT RAISE(ABORT, 'verdicts are closed'); END;");
  auto update = data::pass::accept(key(1), key(1), {key(1), uid(2), 3}, Bytes{9});
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error().text(), "verdicts are closed");
  EXPECT_EQ(count("keeper_member"), 1u);
  // An empty verdict is what marks a pass as pending, so after three failed attempts it can still
  // be accepted.
  EXPECT_TRUE((*data::pass::select(key(1)))->verdict.empty());
}

}  // namespace
}  // namespace zarnu_protocol::testing
