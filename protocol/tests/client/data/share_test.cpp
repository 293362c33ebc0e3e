/*
 * Exercises the client store's share, pass, identity, sync and distribution tables through their
 * data functions. The helpers build values from a small number or a name, so that rows differ in
 * each unique column unless a test makes them clash on purpose. Most tests write through the store
 * and read back through it. Where a stored form matters, or a row must hold something the store
 * would not write, they go through the fixture's raw() connection. The fixture has already run
 * init in a fresh directory, so each test starts with empty tables.
 */
#include "protocol/src/client/data/share.h"

#include <limits>

#include "protocol/src/client/data/distribution.h"
#include "protocol/src/client/data/identity.h"
#include "protocol/src/client/data/pass.h"
#include "protocol/src/client/data/sync.h"
#include "protocol/src/helper/helper.h"
#include "protocol/tests/client/data/store_fixture.h"

namespace zarnu_protocol::testing {
namespace {

namespace data = client::data;
namespace messages = client::messages;
using Key32 = std::array<std::uint8_t, 32>;

// Fills the whole key with one byte, so two keys are equal exactly when their numbers are.
Key32 key(std::uint8_t first) {
  Key32 k{};
  k.fill(first);
  return k;
}

messages::Distribution distribution(const std::string& sender) {
  messages::Distribution d;
  d.set_sender(sender);
  d.set_message("message of " + sender);
  return d;
}
// The sender goes into two fields, so different senders give different encodings. That matters
// because client_share and client_pass hold my_distr as a unique column.
messages::MyDistribution my_distribution(const std::string& sender) {
  messages::MyDistribution d;
  d.set_sender(sender);
  d.set_distr_id(std::string(16, 'i'));
  d.set_sender_key("record of " + sender);
  return d;
}

// Derives each value from n: share(1, 10) has a sid of bytes 1, a master key of bytes 101, a third
// key of bytes 51, and senders "s1" and "m1". Keep n at 155 or below, since n + 100 wraps beyond
// that.
data::Share share(std::uint8_t n, std::uint64_t eid) {
  return data::Share::make(key(n), types::ShareMasterKey(key(n + 100)), key(n + 50),
                           distribution("s" + std::to_string(n)), my_distribution("m" + std::to_string(n)), eid);
}

void expect_same(const data::Share& a, const data::Share& b) {
  EXPECT_EQ(a.sid, b.sid);
  // EXPECT_TRUE prints only the expression on failure, not the key bytes.
  EXPECT_TRUE(a.master == b.master);
  EXPECT_EQ(a.user, b.user);
  // Protobuf messages have no operator==, so their encodings are compared.
  EXPECT_EQ(a.first_distr.SerializeAsString(), b.first_distr.SerializeAsString());
  EXPECT_EQ(a.my_distr.SerializeAsString(), b.my_distr.SerializeAsString());
  EXPECT_EQ(a.eid, b.eid);
  EXPECT_EQ(a.crtime, b.crtime);
  EXPECT_EQ(a.sync_time, b.sync_time);
}

using ShareTest = StoreTest;

TEST_F(ShareTest, EmptyTablesGiveNothing) {
  auto all = data::share::select_all();
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
  auto passes = data::pass::select_all();
  ASSERT_TRUE(passes.ok());
  EXPECT_TRUE(passes->empty());
  // A missing row is a successful result that holds an empty optional, not an error. Identities
  // come as a list instead, because several may belong to one sid.
  EXPECT_FALSE(data::share::select(key(1))->has_value());
  EXPECT_FALSE(data::share::select_by_eid(1)->has_value());
  EXPECT_FALSE(data::pass::select(key(1))->has_value());
  EXPECT_FALSE(data::sync::select(key(1), 2)->has_value());
  EXPECT_FALSE(data::distribution::select("nobody")->has_value());
  EXPECT_TRUE(data::identity::select(key(1))->empty());
}

TEST_F(ShareTest, ShareRoundTripsAndUpdates) {
  // make() stamps crtime from the clock, so the test can only bound it between two readings.
  const auto before = helper::now_seconds();
  const auto a = share(1, 10);
  EXPECT_GE(a.crtime, before);
  EXPECT_LE(a.crtime, helper::now_seconds());
  EXPECT_EQ(a.sync_time, 0u);
  const auto b = share(2, 20);
  ASSERT_TRUE(data::share::insert(a).ok());
  ASSERT_TRUE(data::share::insert(b).ok());

  auto all = data::share::select_all();
  ASSERT_TRUE(all.ok()) << error_text(all);
  ASSERT_EQ(all->size(), 2u);
  // The rows are expected in the order of insertion.
  expect_same((*all)[0], a);
  expect_same((*all)[1], b);
  auto by_eid = data::share::select_by_eid(20);
  ASSERT_TRUE(by_eid.ok() && by_eid->has_value());
  expect_same(**by_eid, b);

  ASSERT_TRUE(data::share::update_sync_time(a.sid, 77).ok());
  ASSERT_TRUE(data::share::update_my_distr(a.sid, my_distribution("advanced")).ok());
  auto updated = data::share::select(a.sid);
  ASSERT_TRUE(updated.ok() && updated->has_value());
  EXPECT_EQ((*updated)->sync_time, 77u);
  EXPECT_EQ((*updated)->my_distr.sender(), "advanced");
  // A column that neither update names must keep its value.
  EXPECT_EQ((*updated)->eid, 10u);

  // Updates of a share without a row succeed and change nothing.
  EXPECT_TRUE(data::share::update_sync_time(key(9), 1).ok());
  EXPECT_TRUE(data::share::update_my_distr(key(9), my_distribution("x")).ok());
  EXPECT_EQ(count("client_share"), 2u);
}

TEST_F(ShareTest, EveryUniqueColumnRefusesASecondRow) {
  ASSERT_TRUE(data::share::insert(share(1, 10)).ok());
  struct Case {
    const char* column;
    data::Share clash;
  };
  // Each row differs from the stored share in every unique column. The assignments below then copy
  // over one column each, in this same order, so the error can name only that column.
  Case cases[] = {
      {"sid", share(2, 20)},         {"master", share(3, 30)},   {"user", share(4, 40)},
      {"first_distr", share(5, 50)}, {"my_distr", share(6, 60)}, {"eid", share(7, 70)},
  };
  // Rebuilding with the same arguments gives the same unique values as the stored row. Only crtime
  // may differ, and it is not unique.
  const auto original = share(1, 10);
  cases[0].clash.sid = original.sid;
  cases[1].clash.master = original.master;
  cases[2].clash.user = original.user;
  cases[3].clash.first_distr = original.first_distr;
  cases[4].clash.my_distr = original.my_distr;
  cases[5].clash.eid = original.eid;
  for (const auto& k : cases) {
    auto r = data::share::insert(k.clash);
    ASSERT_FALSE(r.ok()) << k.column;
    EXPECT_EQ(r.error().text(), std::string("UNIQUE constraint failed: client_share.") + k.column);
  }
  // None of the six refused inserts left a row behind.
  EXPECT_EQ(count("client_share"), 1u);
  // An update to another share's encoding clashes the same way.
  ASSERT_TRUE(data::share::insert(share(8, 80)).ok());
  auto clash = data::share::update_my_distr(key(8), original.my_distr);
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().text(), "UNIQUE constraint failed: client_share.my_distr");
}

TEST_F(ShareTest, StoredColumnsReadBackByTheirRules) {
  auto s = share(1, 10);
  s.first_distr = messages::Distribution();  // all-empty: a zero-length BLOB
  ASSERT_TRUE(data::share::insert(s).ok());
  auto c = raw();
  // A message with no field set encodes to zero bytes. The column is NOT NULL, so the store has to
  // bind those as an empty BLOB and not as NULL.
  auto length = c.query_one("SELECT length(first_distr), typeof(first_distr) FROM client_share", {},
                            [](zarnu_common::sqlite::Row& r) { return std::make_pair(r.u64(0), r.text(1)); });
  ASSERT_TRUE(length.ok() && length->has_value());
  EXPECT_EQ((*length)->first, 0u);
  EXPECT_EQ((*length)->second, "blob");

  // A 40-byte master column reads back as its first 32 bytes.
  auto forty = s.master.serialize();
  forty.resize(40, 0xAB);
  // No WHERE is needed, as the table holds a single row.
  ASSERT_TRUE(c.execute("UPDATE client_share SET master = ?", {forty}).ok());
  auto read = data::share::select(s.sid);
  ASSERT_TRUE(read.ok() && read->has_value()) << error_text(read);
  EXPECT_TRUE((*read)->master == s.master);
  EXPECT_TRUE((*read)->first_distr.sender().empty());

  struct Case {
    const char* update;
    const char* text;
  };
  // The index in each text counts the selected columns from 0, starting at sid. A sid must be
  // exactly 32 bytes, while master only needs enough bytes. x'0a05' announces five bytes of
  // content and then ends, and 'ten' stays TEXT because SQLite cannot turn it into an integer.
  const Case cases[] = {
      {"UPDATE client_share SET sid = zeroblob(31)",
       "conversion error at index 0: expected a BLOB of 32 bytes, found 31"},
      {"UPDATE client_share SET master = zeroblob(31)", "conversion error at index 1: not enough bytes"},
      {"UPDATE client_share SET my_distr = x'0a05'", "conversion error at index 4: "},
      {"UPDATE client_share SET eid = 'ten'", "invalid column type TEXT at index 5, expected INTEGER"},
  };
  for (const auto& k : cases) {
    auto fresh = raw();
    // Removes the row spoiled by the previous case, which would otherwise clash with the insert
    // and fail the next read.
    ASSERT_TRUE(fresh.execute("DELETE FROM client_share", {}).ok());
    ASSERT_TRUE(data::share::insert(s).ok());
    ASSERT_TRUE(fresh.execute(k.update, {}).ok()) << k.update;
    auto all = data::share::select_all();
    ASSERT_FALSE(all.ok()) << k.update;
    // Compares only the start, since the my_distr case leaves the decoder's own wording open.
    EXPECT_EQ(all.error().text().rfind(k.text, 0), 0u) << all.error().text();
  }
}

TEST_F(ShareTest, LargeNumbersAreRefusedBeforeWriting) {
  // SQLite integers are signed 64-bit, so the largest is 2^63 - 1 and this value is one too many.
  const std::uint64_t over = std::uint64_t{1} << 63;
  EXPECT_EQ(data::share::insert(share(1, over)).error().text(), "out of range integral type conversion attempted");
  EXPECT_FALSE(data::sync::replace({key(1), over, 1}).ok());
  EXPECT_FALSE(data::sync::replace({key(1), 2, over}).ok());
  ASSERT_TRUE(data::share::insert(share(1, 10)).ok());
  EXPECT_FALSE(data::share::update_sync_time(key(1), over).ok());
  EXPECT_EQ(count("client_share"), 1u);
  EXPECT_EQ(count("client_sync"), 0u);
  // The refused update left the initial 0 in place.
  EXPECT_EQ(data::share::select(key(1))->value().sync_time, 0u);
}

TEST_F(ShareTest, IdentitiesOfAShareComeOldestFirst) {
  ASSERT_TRUE(data::identity::insert(data::identity::Identity::make(key(1), "first")).ok());
  // Sits between the two rows of key(1) to show that the select filters by sid.
  ASSERT_TRUE(data::identity::insert(data::identity::Identity::make(key(2), "other")).ok());
  ASSERT_TRUE(data::identity::insert(data::identity::Identity::make(key(1), "second")).ok());
  auto got = data::identity::select(key(1));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].cid, "first");
  EXPECT_EQ((*got)[1].cid, "second");
}

TEST_F(ShareTest, PassesRoundTripAndKeepTheirUniqueColumns) {
  data::pass::Pass p{.pid = key(1),
                     .iid = key(2),
                     .identity = "k51",
                     .user = key(3),
                     .my_distr = my_distribution("p"),
                     .share_name = "docs",
                     .key = {9, 9, 9}};
  ASSERT_TRUE(data::pass::insert(p).ok());
  auto got = data::pass::select(key(1));
  ASSERT_TRUE(got.ok() && got->has_value()) << error_text(got);
  EXPECT_EQ((*got)->iid, p.iid);
  EXPECT_EQ((*got)->identity, "k51");
  EXPECT_EQ((*got)->user, p.user);
  EXPECT_EQ((*got)->my_distr.sender_key(), "record of p");
  EXPECT_EQ((*got)->share_name, "docs");
  EXPECT_EQ((*got)->key, p.key);
  auto again = p;
  // Only pid changes, so iid, user, my_distr and key still clash.
  again.pid = key(4);
  auto clash = data::pass::insert(again);
  ASSERT_FALSE(clash.ok());
  // Several columns clash at once, so the test leaves open which one SQLite reports.
  EXPECT_EQ(clash.error().text().rfind("UNIQUE constraint failed: client_pass.", 0), 0u);
  EXPECT_EQ(data::pass::select_all()->size(), 1u);
}

TEST_F(ShareTest, SyncMarksReplaceTheirPairOnly) {
  ASSERT_TRUE(data::sync::replace({key(1), 2, 10}).ok());
  ASSERT_TRUE(data::sync::replace({key(1), 1, 5}).ok());
  // Takes the place of the first mark, whose sid and action it shares. The mark with action 1
  // differs in one half of the pair and stays.
  ASSERT_TRUE(data::sync::replace({key(1), 2, 20}).ok());
  EXPECT_EQ(count("client_sync"), 2u);
  EXPECT_EQ(data::sync::select(key(1), 2)->value().timestamp, 20u);
  EXPECT_EQ(data::sync::select(key(1), 1)->value().timestamp, 5u);
  EXPECT_FALSE(data::sync::select(key(2), 2)->has_value());
}

TEST_F(ShareTest, DistributionReplaceRemovesEveryClashingRow) {
  const std::vector<std::uint8_t> k1 = {1}, k2 = {2};
  ASSERT_TRUE(data::distribution::replace("alice", k1).ok());
  // Same sender with a new key: the clash is on sender, and the old row goes.
  ASSERT_TRUE(data::distribution::replace("alice", k2).ok());
  EXPECT_EQ(data::distribution::select("alice")->value().second, k2);
  EXPECT_EQ(count("client_distribution"), 1u);
  // Another sender with alice's key bytes takes the row's place.
  ASSERT_TRUE(data::distribution::replace("bob", k2).ok());
  EXPECT_FALSE(data::distribution::select("alice")->has_value());
  // The parentheses around the Pair keep the macro from splitting its braces at the comma.
  EXPECT_EQ(data::distribution::select("bob")->value(), (data::distribution::Pair{"bob", k2}));
  EXPECT_EQ(count("client_distribution"), 1u);
}

}  // namespace
}  // namespace zarnu_protocol::testing
