/*
 * Writes entries and versions through the data functions and reads them back, checking which rows
 * each selection returns and which values are refused. Fixture helpers insert rows the normal way,
 * while direct SQL over `raw()` produces states that the insert functions are not used for, such
 * as removed rows or columns of the wrong type. Several tests expect the first id to be 1 or count
 * whole tables, so each test needs to start with empty ones.
 */
#include <algorithm>
#include <limits>

#include "protocol/src/client/data/entry.h"
#include "protocol/src/client/data/version.h"
#include "protocol/src/helper/helper.h"
#include "protocol/tests/client/data/store_fixture.h"

namespace zarnu_protocol::testing {
namespace {

namespace data = client::data;
using data::Entry;
using data::EntryKind;
using data::EntryStatus;
using data::Version;

// SQLite integers are signed 64-bit, so this is the largest unsigned value that a column can hold.
constexpr std::uint64_t kMaxStored = std::numeric_limits<std::int64_t>::max();

class RecordsTest : public StoreTest {
 protected:
  // Returns 0 when the insert fails, after recording the failure. An ASSERT cannot be used here
  // because the function returns a value.
  std::uint64_t add(std::uint64_t parent, const std::string& name, EntryKind kind,
                    EntryStatus status = EntryStatus::Sync) {
    auto e = Entry::make(parent, name, kind);
    // Replaces the status chosen by `make`, which for a file would be Add. Callers that need
    // another status pass it.
    e.status = status;
    auto id = data::entry::insert(e);
    EXPECT_TRUE(id.ok()) << error_text(id);
    return id.ok() ? *id : 0;
  }
  // The cid is built from the vid so that a row read back shows which version it came from. A
  // failed ASSERT leaves this helper only, and the calling test goes on.
  void version(const std::string& vid, std::uint64_t eid, std::uint64_t timestamp) {
    Version v{.vid = vid, .eid = eid, .cid = "cid-" + vid, .key = {7}, .size = 3, .aid = 0, .timestamp = timestamp};
    auto done = data::version::insert(v);
    ASSERT_TRUE(done.ok()) << error_text(done);
  }
  // Marks the row and leaves it in the table, which matters because `select_dirs` must still find
  // such a directory.
  void remove(std::uint64_t id) {
    auto c = raw();
    ASSERT_TRUE(c.execute("UPDATE client_entry SET rtime = 5, status = 2 WHERE id = ?", {id}).ok());
  }
  static std::vector<std::string> names(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    // Sorted so that comparisons do not depend on the order in which rows come back.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(RecordsTest, EntryMakeSetsTimesAndStatusByKind) {
  // Read before `make`, so `crtime` can be equal within the same second but not smaller.
  const auto before = helper::now_seconds();
  const auto file = Entry::make(7, "a", EntryKind::File);
  EXPECT_EQ(file.id, 0u);
  EXPECT_EQ(file.parent, 7u);
  EXPECT_EQ(file.status, EntryStatus::Add);
  EXPECT_EQ(file.size, 0u);
  EXPECT_EQ(file.rtime, 0u);
  EXPECT_EQ(file.crtime, file.mtime);
  EXPECT_GE(file.crtime, before);
  // Of the three kinds, only a file starts as Add; directories and the root start as Sync.
  EXPECT_EQ(Entry::make(7, "d", EntryKind::Dir).status, EntryStatus::Sync);
  EXPECT_EQ(Entry::make(0, "ROOT", EntryKind::Root).status, EntryStatus::Sync);
  Entry e{.id = 1,
          .parent = 0,
          .name = "ROOT",
          .crtime = 2,
          .mtime = 3,
          .rtime = 0,
          .kind = EntryKind::Root,
          .size = 0,
          .status = EntryStatus::Sync};
  EXPECT_EQ(e.debug(),
            "Entry { id: 1, parent: 0, name: \"ROOT\", crtime: 2, mtime: 3, rtime: 0, kind: Root, size: 0, "
            "status: Sync }");
}

TEST_F(RecordsTest, InsertIgnoresTheRecordIdAndAllowsTwins) {
  auto e = Entry::make(0, "a", EntryKind::File);
  // A made-up id shows that the table assigns its own: the two inserts give 1 and 2, not 5.
  e.id = 5;
  auto first = data::entry::insert(e);
  auto second = data::entry::insert(e);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(*second, 2u);
  // The new id comes back only as the result; the record passed in keeps its old one.
  EXPECT_EQ(e.id, 5u);
  auto read = data::entry::select(1);
  ASSERT_TRUE(read.ok() && read->has_value());
  // Set to the stored id so that the whole record can be compared at once.
  e.id = 1;
  EXPECT_EQ(**read, e);
}

TEST_F(RecordsTest, SelectionsSeeLiveRowsOnlyWhereTheyShould) {
  const auto dir = add(0, "dir", EntryKind::Dir);
  const auto file = add(dir, "f", EntryKind::File, EntryStatus::Add);
  add(dir, "live", EntryKind::Dir);
  const auto gone = add(dir, "gone", EntryKind::Dir);
  remove(gone);

  struct Case {
    const char* what;
    data::Result<std::optional<Entry>> got;
    bool present;
  };
  Case cases[] = {
      {"id 0", data::entry::select(0), false},
      {"removed", data::entry::select(gone), false},
      {"missing", data::entry::select(99), false},
      {"live", data::entry::select(file), true},
  };
  for (auto& c : cases) {
    // A row that is not found is a successful read with an empty optional, not an error.
    ASSERT_TRUE(c.got.ok()) << c.what;
    EXPECT_EQ(c.got->has_value(), c.present) << c.what;
  }

  auto children = data::entry::select_by_parent(dir);
  ASSERT_TRUE(children.ok());
  // The removed directory is hidden here, while `select_dirs` below returns it and leaves out the
  // file.
  EXPECT_EQ(names(*children), (std::vector<std::string>{"f", "live"}));
  auto of_file = data::entry::select_by_parent(file);
  ASSERT_TRUE(of_file.ok());
  EXPECT_TRUE(of_file->empty());
  auto dirs = data::entry::select_dirs(dir);
  ASSERT_TRUE(dirs.ok());
  EXPECT_EQ(names(*dirs), (std::vector<std::string>{"gone", "live"}));
}

TEST_F(RecordsTest, StoredValuesThatDoNotFitFailTheWholeRead) {
  const auto dir = add(0, "dir", EntryKind::Dir);
  add(dir, "good", EntryKind::Dir);
  const auto bad = add(dir, "bad", EntryKind::Dir);
  struct Case {
    const char* update;
    const char* text;
  };
  // Indexes in the messages count columns from 0 in the order id, parent, name, crtime, mtime,
  // rtime, kind, size, status. That puts name at 2, kind at 6, size at 7 and status at 8.
  const Case cases[] = {
      {"UPDATE client_entry SET kind = 3 WHERE id = ?", "conversion error at index 6: unknown entry kind 3"},
      {"UPDATE client_entry SET status = 4 WHERE id = ?", "conversion error at index 8: unknown entry status 4"},
      {"UPDATE client_entry SET size = -1 WHERE id = ?", "integral value out of range at index 7: -1"},
      {"UPDATE client_entry SET name = x'00ff' WHERE id = ?", "invalid column type BLOB at index 2, expected TEXT"},
  };
  for (const auto& k : cases) {
    auto c = raw();
    // Restores all four columns first. Otherwise the kind 3 of the first case would still be there
    // to fail the later ones.
    ASSERT_TRUE(
        c.execute("UPDATE client_entry SET kind = 1, status = 0, size = 0, name = 'bad' WHERE id = ?", {bad}).ok());
    ASSERT_TRUE(c.execute(k.update, {bad}).ok());
    auto all = data::entry::select_by_parent(dir);
    // The sibling "good" is still readable, but one bad row fails the whole selection instead of
    // being skipped.
    ASSERT_FALSE(all.ok()) << k.update;
    EXPECT_EQ(all.error().text(), k.text);
  }
}

TEST_F(RecordsTest, UnsignedAboveTheSignedRangeIsRefusedBeforeWriting) {
  auto e = Entry::make(0, "big", EntryKind::File);
  e.size = kMaxStored;
  ASSERT_TRUE(data::entry::insert(e).ok());
  auto read = data::entry::select(1);
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ((*read)->size, kMaxStored);

  // This is 2 to the power 63: it fits the unsigned field but not the signed column.
  e.size = kMaxStored + 1;
  auto over = data::entry::insert(e);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "out of range integral type conversion attempted");
  Version v{.vid = "v", .eid = 1, .cid = "", .key = {}, .size = 0, .aid = 0, .timestamp = kMaxStored + 1};
  EXPECT_FALSE(data::version::insert(v).ok());
  // The counts show that nothing was written: one entry from the insert at the limit, and no
  // version.
  EXPECT_EQ(count("client_entry"), 1u);
  EXPECT_EQ(count("client_version"), 0u);
}

TEST_F(RecordsTest, CurrentVersionIsNewestThenSmallestVid) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::uint64_t>> versions;
    std::optional<std::string> current;
  };
  // Timestamp decides first, so "b2" at 10 loses to both rows at 20. Ties go by byte value: 'A' is
  // 65 and 'a' is 97, so "Ab" wins, and '9' at 57 comes before 'Z' at 90.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"newest wins", {{"a", 10}, {"b", 30}, {"c", 20}}, "b"},
      {"tie to smallest vid (byte order)", {{"b2", 10}, {"Ab", 20}, {"aB", 20}}, "Ab"},
      {"digits before capitals", {{"Z", 5}, {"9", 5}}, "9"},
  };
  std::uint64_t eid = 100;
  for (const auto& k : cases) {
    ++eid;
    // All cases share one table in which vids are unique, so the eid is appended: "b" of the
    // second case is stored as "b102". Within a case the suffix is the same and does not change
    // the order.
    for (const auto& [vid, ts] : k.versions) version(vid + std::to_string(eid), eid, ts);
    auto got = data::version::select_current(eid);
    ASSERT_TRUE(got.ok()) << k.what;
    ASSERT_EQ(got->has_value(), k.current.has_value()) << k.what;
    if (k.current) {
      EXPECT_EQ((*got)->vid, *k.current + std::to_string(eid)) << k.what;
    }
  }
}

TEST_F(RecordsTest, DuplicateVidIsRefusedAndLeavesTheTable) {
  version("same", 1, 1);
  // The eid differs from the first row's, so the vid alone causes the conflict.
  Version again{.vid = "same", .eid = 2, .cid = "x", .key = {}, .size = 0, .aid = 0, .timestamp = 2};
  auto r = data::version::insert(again);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "UNIQUE constraint failed: client_version.vid");
  EXPECT_EQ(count("client_version"), 1u);
  auto current = data::version::select_current(1);
  ASSERT_TRUE(current.ok() && current->has_value());
  // The old cid and key show that the first row was neither replaced nor updated.
  EXPECT_EQ((*current)->cid, "cid-same");
  EXPECT_EQ((*current)->key[0], 7);
}

TEST_F(RecordsTest, VersionKeyMustReadBackAs32Bytes) {
  version("k", 1, 1);
  auto c = raw();
  // No WHERE is needed, as the table holds one row. The blob is one byte short of the 32 that a
  // key takes.
  ASSERT_TRUE(c.execute("UPDATE client_version SET key = zeroblob(31)", {}).ok());
  auto r = data::version::select_current(1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "conversion error at index 3: expected a BLOB of 32 bytes, found 31");
}

TEST_F(RecordsTest, SelectForSync) {
  const auto dir = add(0, "dir", EntryKind::Dir);
  const auto synced = add(dir, "synced", EntryKind::File, EntryStatus::Sync);
  const auto added = add(dir, "added", EntryKind::File, EntryStatus::Add);
  const auto modified = add(dir, "modified", EntryKind::File, EntryStatus::Mod);
  const auto removed = add(dir, "removed", EntryKind::File, EntryStatus::Sync);
  const auto sub = add(dir, "sub", EntryKind::Dir);
  const auto nested = add(sub, "nested", EntryKind::File, EntryStatus::Sync);
  {
    // The fixture's `remove` would also set status 2, and this case needs a removed row whose
    // status is still Sync.
    auto c = raw();  // removed but Sync again: it still takes part
    ASSERT_TRUE(c.execute("UPDATE client_entry SET rtime = 9 WHERE id = ?", {removed}).ok());
  }
  version("s20", synced, 20);
  version("s21", synced, 21);
  version("s22", synced, 22);
  version("s23", synced, 23);
  version("a30", added, 30);
  version("m30", modified, 30);
  version("r25", removed, 25);
  version("n30", nested, 30);

  // The limit is exclusive, so s20 is left out while s21 to s23 all come back, not just the
  // newest. Status leaves out a30 and m30, and n30 belongs to a file one level deeper.
  auto got = data::version::select_for_sync(dir, 20);
  ASSERT_TRUE(got.ok()) << error_text(got);
  std::vector<std::string> pairs;
  for (const auto& [name, v] : *got) pairs.push_back(name + ":" + v.vid);
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<std::string>{"removed:r25", "synced:s21", "synced:s22", "synced:s23"}));
  // The latest version that qualifies by status and parent is r25, so a limit of 30 leaves
  // nothing, and that is an empty list, not an error.
  auto none = data::version::select_for_sync(dir, 30);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(RecordsTest, VersionDebugShowsKeyAsNumbers) {
  Version v{.vid = "v", .eid = 1, .cid = "c", .key = {1, 2}, .size = 3, .aid = 4, .timestamp = 5};
  const auto d = v.debug();
  // `rfind` from position 0 tests for a prefix. Only the two ends of the text are checked, which
  // avoids spelling out all the key's zeros.
  EXPECT_EQ(d.rfind("Version { vid: \"v\", eid: 1, cid: \"c\", key: [1, 2, 0, ", 0), 0u) << d;
  EXPECT_NE(d.find("0], size: 3, aid: 4, timestamp: 5 }"), std::string::npos) << d;
}

}  // namespace
}  // namespace zarnu_protocol::testing
