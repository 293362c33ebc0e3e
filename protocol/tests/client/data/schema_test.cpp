/*
 * Checks the exact SQL text behind the client store's nine tables and what SQLite keeps of it. The
 * expected side starts from tables(): batch_of rebuilds each batch from that list, and master_text
 * reduces a statement to the form found in sqlite_master. One test compares the rebuilt text with
 * the schema constants, another with a store created by data::init. The rest cover a repeated
 * init, a "data" path that is no database or cannot be opened, and row ids. The fixture's own init
 * is turned off here, so a test that needs tables calls data::init first.
 */
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "protocol/src/client/data/data.h"
#include "protocol/src/client/data/entry.h"
#include "protocol/src/client/data/sync.h"
#include "protocol/tests/client/data/store_fixture.h"

namespace zarnu_protocol::testing {
namespace {

namespace data = client::data;
using zarnu_common::sqlite::Row;

struct Column {
  const char* name;
  const char* definition;
};
struct Table {
  const char* name;
  // Column names are padded to this width. It must exceed the longest name, because the resize in
  // batch_of would cut a longer one and an equal one would touch its definition.
  std::size_t width;
  std::vector<Column> columns;
  const char* index;  // or nullptr
  // A literal count, independent of batch_of. For client_author it is 52 for the opening line with
  // its leading newline, 55 + 42 + 34 for id, uid and name, and 10 for the closing line: 193.
  std::size_t batch_length;
  const std::string* batch;
};

// The order matters: the sqlite_master test compares an ordered list, so entries must stand in the
// order in which init creates the tables.
const std::vector<Table>& tables() {
  static const std::vector<Table> all = {
      {"client_author",
       8,
       {{"uid", "BLOB NOT NULL UNIQUE"}, {"name", "TEXT NOT NULL"}},
       nullptr,
       193,
       &data::schema::kAuthor},
      {"client_distribution",
       8,
       {{"sender", "TEXT NOT NULL UNIQUE"}, {"key", "BLOB NOT NULL UNIQUE"}},
       nullptr,
       206,
       &data::schema::kDistribution},
      {"client_entry",
       8,
       {{"parent", "INTEGER NOT NULL"},
        {"name", "TEXT NOT NULL"},
        {"crtime", "INTEGER NOT NULL"},
        {"mtime", "INTEGER NOT NULL"},
        {"rtime", "INTEGER NOT NULL"},
        {"kind", "INTEGER NOT NULL"},
        {"size", "INTEGER NOT NULL"},
        {"status", "INTEGER NOT NULL"}},
       "CREATE INDEX IF NOT EXISTS idx_parent_kind ON client_entry (parent, kind);",
       499,
       &data::schema::kEntry},
      {"client_identity",
       8,
       {{"sid", "BLOB NOT NULL"}, {"cid", "TEXT NOT NULL"}},
       "CREATE INDEX IF NOT EXISTS idx_sid ON client_identity (sid);",
       257,
       &data::schema::kIdentity},
      {"client_pass",
       16,
       {{"pid", "BLOB NOT NULL UNIQUE"},
        {"iid", "BLOB NOT NULL UNIQUE"},
        {"identity", "TEXT NOT NULL"},
        {"user", "BLOB NOT NULL UNIQUE"},
        {"my_distr", "BLOB NOT NULL UNIQUE"},
        {"share_name", "TEXT NOT NULL"},
        {"key", "BLOB NOT NULL UNIQUE"}},
       nullptr,
       458,
       &data::schema::kPass},
      {"client_share",
       16,
       {{"sid", "BLOB NOT NULL UNIQUE"},
        {"master", "BLOB NOT NULL UNIQUE"},
        {"user", "BLOB NOT NULL UNIQUE"},
        {"first_distr", "BLOB NOT NULL UNIQUE"},
        {"my_distr", "BLOB NOT NULL UNIQUE"},
        {"eid", "INTEGER NOT NULL UNIQUE"},
        {"crtime", "INTEGER NOT NULL"},
        {"sync_time", "INTEGER NOT NULL"}},
       nullptr,
       518,
       &data::schema::kShare},
      {"client_sync",
       12,
       {{"sid", "BLOB NOT NULL"}, {"action", "INTEGER NOT NULL"}, {"timestamp", "INTEGER NOT NULL"}},
       "CREATE UNIQUE INDEX IF NOT EXISTS idx_sid_action ON client_sync (sid, action);",
       328,
       &data::schema::kSync},
      {"client_version",
       12,
       {{"vid", "TEXT NOT NULL UNIQUE"},
        {"eid", "INTEGER NOT NULL"},
        {"cid", "TEXT NOT NULL"},
        {"key", "BLOB NOT NULL"},
        {"size", "INTEGER NOT NULL"},
        {"aid", "INTEGER NOT NULL"},
        {"timestamp", "INTEGER NOT NULL"}},
       "CREATE INDEX IF NOT EXISTS idx_eid ON client_version (eid);",
       481,
       &data::schema::kVersion},
      {"client_sent", 12, {{"vid", "TEXT NOT NULL UNIQUE"}}, nullptr, 164, &data::schema::kSent},
  };
  return all;
}

// The batch text by its construction rule, built here on its own.
std::string batch_of(const Table& t) {
  // Every table starts with this id column, so tables() leaves it out.
  std::vector<Column> columns = {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"}};
  columns.insert(columns.end(), t.columns.begin(), t.columns.end());
  std::string out = "\n        CREATE TABLE IF NOT EXISTS " + std::string(t.name) + " (\n";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::string name = columns[i].name;
    name.resize(t.width, ' ');
    // The comma goes after each column but the last, where SQL would reject it.
    out += std::string(12, ' ') + name + columns[i].definition + (i + 1 < columns.size() ? "," : "") + "\n";
  }
  out += std::string(8, ' ') + ");";
  if (t.index != nullptr) out += "\n" + std::string(8, ' ') + t.index;
  return out;
}

// What sqlite_master keeps of a CREATE statement: the text from CREATE to
// the semicolon, with "IF NOT EXISTS " taken out.
std::string master_text(std::string statement) {
  // A batch starts with a newline and indentation, which SQLite does not store.
  const auto start = statement.find("CREATE");
  statement = statement.substr(start, statement.rfind(';') - start);
  // 14 is the length of "IF NOT EXISTS ". A statement without that phrase would make erase throw,
  // since find then returns npos.
  statement.erase(statement.find("IF NOT EXISTS "), 14);
  return statement;
}

struct MasterRow {
  std::string type, name, sql;
  bool operator==(const MasterRow&) const = default;
};
// Lets gtest print a readable row when two lists differ.
std::ostream& operator<<(std::ostream& os, const MasterRow& r) {
  return os << r.type << " " << r.name << "\n" << r.sql;
}

class SchemaTest : public StoreTest {
 protected:
  // Leaves the fresh directory empty, so that a test can put its own "data" there before init
  // runs.
  bool init_tables() const override { return false; }

  std::vector<MasterRow> master() {
    auto c = raw();
    // The name filter leaves out SQLite's own objects, such as sqlite_sequence and the automatic
    // indexes behind UNIQUE columns. Rows are expected in creation order.
    auto rows = c.query_all("SELECT type, name, sql FROM sqlite_master WHERE name LIKE 'client_%' OR name LIKE 'idx_%'",
                            {}, [](Row& r) {
                              MasterRow m;
                              m.type = r.text(0);
                              m.name = r.text(1);
                              m.sql = r.text(2);
                              return m;
                            });
    EXPECT_TRUE(rows.ok()) << error_text(rows);
    return rows.ok() ? *rows : std::vector<MasterRow>{};
  }
};

TEST_F(SchemaTest, BatchTextsFollowTheirRuleAndLengths) {
  for (const auto& t : tables()) {
    EXPECT_EQ(*t.batch, batch_of(t)) << t.name;
    EXPECT_EQ(t.batch->size(), t.batch_length) << t.name;
  }
}

TEST_F(SchemaTest, FreshDirectoryHoldsExactlyTheClientStatementsInOrder) {
  ASSERT_TRUE(data::init().ok());
  ASSERT_TRUE(std::filesystem::exists("data"));
  std::vector<MasterRow> expected;
  for (const auto& t : tables()) {
    const std::string batch = batch_of(t);
    // The first ");" ends the table statement, as no column definition holds a parenthesis. An
    // index statement also ends in ");", so searching from the back would take in both.
    const auto split = batch.find(");") + 2;
    expected.push_back({"table", t.name, master_text(batch.substr(0, split))});
    if (t.index != nullptr) {
      const std::string index = t.index;
      // The index name runs from "idx_" to the next space, for example idx_parent_kind.
      const auto name_start = index.find("idx_");
      expected.push_back(
          {"index", index.substr(name_start, index.find(' ', name_start) - name_start), master_text(index)});
    }
  }
  EXPECT_EQ(master(), expected);
  // SQLite creates this table itself once a table uses AUTOINCREMENT. count() pastes its argument
  // after FROM, so a WHERE clause can ride along.
  EXPECT_EQ(count("sqlite_master WHERE name = 'sqlite_sequence'"), 1u);
}

TEST_F(SchemaTest, OpeningTwiceChangesNothing) {
  ASSERT_TRUE(data::init().ok());
  // A stored row shows that the second init keeps data as well as the schema.
  auto id = data::entry::insert(data::Entry::make(0, "x", data::EntryKind::Dir));
  ASSERT_TRUE(id.ok());
  const auto before = master();
  const auto init_again = data::init();
  EXPECT_TRUE(init_again.ok()) << error_text(init_again);
  EXPECT_EQ(master(), before);
  EXPECT_EQ(count("client_entry"), 1u);
}

TEST_F(SchemaTest, DataThatIsNotADatabaseFailsAtTheFirstStep) {
  // The temporary stream closes at the end of this statement, so the bytes are on disk before init
  // reads them.
  std::ofstream("data") << std::string(2048, 'z');
  auto r = data::init();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "file is not a database");
  // rfind with position 0 tests for a prefix. 26 is SQLite's SQLITE_NOTADB.
  EXPECT_EQ(r.error().debug().rfind("Sqlite(SqliteFailure { code: 26", 0), 0u) << r.error().debug();
}

TEST_F(SchemaTest, DataThatCannotBeOpenedNamesThePath) {
  // A directory in the file's place makes the open itself fail, unlike the test above, where the
  // content is at fault.
  std::filesystem::create_directory("data");
  auto r = data::init();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "unable to open database file: data");
}

TEST_F(SchemaTest, RowIdsAreNeverGivenOutAgain) {
  ASSERT_TRUE(data::init().ok());
  const std::array<std::uint8_t, 32> sid{1};
  ASSERT_TRUE(data::sync::replace({sid, 2, 10}).ok());
  ASSERT_TRUE(data::sync::replace({sid, 2, 20}).ok());  // replaces row 1 by row 2
  auto c = raw();
  // AUTOINCREMENT remembers the highest id used, so the replacing row holds 2 and id 1 stays
  // retired.
  auto ids = c.query_all("SELECT id FROM client_sync", {}, [](Row& r) { return r.u64(0); });
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, std::vector<std::uint64_t>{2});
}

}  // namespace
}  // namespace zarnu_protocol::testing
