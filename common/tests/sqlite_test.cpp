/*
 * Runs the SQLite wrapper against real database files and checks the values, error kinds and
 * message texts it returns. The fixture gives each test an empty directory, and every connection
 * it opens there uses the same file, so a second connection sees just what the first has
 * committed. Statements go through execute, execute_batch, query_one, query_all and transaction,
 * whose results carry either a value or an error. The file layer test stands apart from the
 * fixture and works on SQLite's default layer and altered copies of it.
 */
#include "common/src/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace zarnu_common::sqlite {
namespace {

namespace fs = std::filesystem;

// A test's own connections are locals of its body, so they are gone before TearDown removes the
// directory under them.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time in separate processes
    // out of each other's files.
    dir_ = fs::temp_directory_path() / ("zarnu-sqlite-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that died early may have left a directory of this very
    // name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Can be called more than once in a test to get several connections to one database. The check
  // is an EXPECT because the fatal ASSERT macros only compile in functions that return void.
  Connection open_ok() {
    auto c = Connection::open((dir_ / "db").string());
    EXPECT_TRUE(c.ok()) << c.error().text();
    return std::move(c).value();
  }

  fs::path dir_;
};

TEST_F(SqliteTest, OpenFailuresCarrySqliteMessageAndPath) {
  // A directory stands where the database file should be, which makes the open itself fail. The
  // path is added to SQLite's message here, as that message alone doesn't say which file was
  // meant.
  fs::create_directories(dir_ / "adir");
  const std::string path = (dir_ / "adir").string();
  auto c = Connection::open(path);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "unable to open database file: " + path);
  EXPECT_EQ(c.error().kind(), Error::Kind::Sqlite);

  std::ofstream(dir_ / "junk") << std::string(4096, 'x');
  auto junk = Connection::open((dir_ / "junk").string());
  ASSERT_TRUE(junk.ok()) << junk.error().text();  // SQLite reads nothing before the first statement
  // Creating a table makes SQLite read the file header, and 4096 bytes of 'x' are not one. The
  // failure therefore comes from the statement, and its text carries no path.
  auto created = junk->execute_batch("CREATE TABLE t (a INTEGER);");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().text(), "file is not a database");
  EXPECT_EQ(created.error().code(), SQLITE_NOTADB);
}

// Every file SQLite makes holds what the database holds: the database, a
// journal while a transaction writes, the WAL and shared-memory files in
// WAL mode are the user's alone, whatever the umask lets SQLite ask for.
TEST_F(SqliteTest, EveryFileSqliteMakesIsTheUsersAlone) {
  struct Case {
    const char* journal_mode;
    // These exist only under the right journal mode and while the write transaction is still open.
    std::vector<std::string> files;  // beside the database, while a write is open
  };
  const Case cases[] = {
      {"DELETE", {"db-journal"}},
      {"WAL", {"db-wal", "db-shm"}},
  };
  // The mask keeps the set-user-id, set-group-id and sticky bits along with the usual nine, so
  // comparing with 0600 also demands that those are clear.
  const auto mode_of = [&](const std::string& name) {
    return static_cast<unsigned>(fs::status(dir_ / name).permissions() & fs::perms::all);
  };
  for (const auto& c : cases) {
    // WAL mode is stored in the database file, so each round starts from a new one instead of
    // inheriting the mode of the round before.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = open_ok();
    EXPECT_EQ(mode_of("db"), 0600u) << c.journal_mode;
    // Has to come before BEGIN, since SQLite does not switch into or out of WAL mode inside a
    // transaction.
    ASSERT_TRUE(db.execute_batch(std::string("PRAGMA journal_mode = ") + c.journal_mode + ";").ok());
    // The transaction is left open on purpose: in DELETE mode the commit removes the journal, and
    // there would be nothing left to look at.
    ASSERT_TRUE(db.execute_batch("CREATE TABLE t (v TEXT); BEGIN IMMEDIATE; INSERT INTO t VALUES ('secret');").ok());
    for (const auto& file : c.files) {
      ASSERT_TRUE(fs::exists(dir_ / file)) << c.journal_mode << " " << file;
      EXPECT_EQ(mode_of(file), 0600u) << c.journal_mode << " " << file;
    }
    ASSERT_TRUE(db.execute_batch("COMMIT;").ok());
  }
}

// Where SQLite's file layer cannot be made to create files for the user
// alone, that is said, not passed over: the daemon's start then fails.
TEST(SqliteFileLayer, OneThatCannotReplaceOpenIsNamed) {
  // A null name asks for the default layer, the one used by connections that name no other.
  sqlite3_vfs* unix_files = sqlite3_vfs_find(nullptr);
  ASSERT_NE(unix_files, nullptr);
  EXPECT_TRUE(replace_open(unix_files));
  EXPECT_TRUE(make_files_for_the_user_alone());

  // The cases below alter copies, so the layer registered with SQLite keeps working for the other
  // tests in this process.
  sqlite3_vfs older = *unix_files;
  // xSetSystemCall belongs to version 3 of the structure. In an older one the member must not be
  // relied on, even though this copy still holds a pointer there.
  older.iVersion = 2;
  auto refused = replace_open(&older);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "SQLite's file layer \"unix\" lets no system call be replaced");

  // Version 3 allows the method to be null, so the version number alone is not enough to go by.
  sqlite3_vfs without = *unix_files;
  without.xSetSystemCall = nullptr;
  EXPECT_FALSE(replace_open(&without));

  sqlite3_vfs refusing = *unix_files;
  // Here the method exists but returns an error code, which has to reach the message as SQLite's
  // own text for it.
  refusing.xSetSystemCall = [](sqlite3_vfs*, const char*, sqlite3_syscall_ptr) { return SQLITE_NOTFOUND; };
  refused = replace_open(&refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            std::string("SQLite's file layer \"unix\" refused to replace open(): ") + sqlite3_errstr(SQLITE_NOTFOUND));
  // sqlite3_vfs_find returns null when it finds no layer, so null must be refused too.
  EXPECT_FALSE(replace_open(nullptr));
}

TEST_F(SqliteTest, ConnectionSettings) {
  auto c = open_ok();
  auto timeout = c.query_one("PRAGMA busy_timeout", {}, [](Row& r) { return r.u64(0); });
  ASSERT_TRUE(timeout.ok());
  // The first star opens the result, the second the optional row inside it. The value is in
  // milliseconds.
  EXPECT_EQ(**timeout, 5000u);
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT NOT NULL UNIQUE);").ok());
  ASSERT_TRUE(c.execute("INSERT INTO t (v) VALUES (?)", {"a"}).ok());
  // With primary codes only, this failure would be SQLITE_CONSTRAINT, 19; the extended code is 19
  // + 8 * 256 = 2067.
  auto dup = c.execute("INSERT INTO t (v) VALUES (?)", {"a"});
  ASSERT_FALSE(dup.ok());
  // Extended result codes are on: the UNIQUE kind of a constraint failure.
  EXPECT_EQ(dup.error().code(), SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: t.v");
}

TEST_F(SqliteTest, BindingChecksRangeAndCountBeforeRunning) {
  auto c = open_ok();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (n INTEGER NOT NULL, b BLOB NOT NULL);").ok());
  // SQLite integers are signed 64-bit, so 2^63 - 1 is the largest that can be stored. One more
  // still fits the unsigned C++ type but would turn negative if merely cast.
  const std::uint64_t max = std::numeric_limits<std::int64_t>::max();
  // An empty container may have a null data pointer, and SQLite binds a null blob pointer as NULL,
  // which the NOT NULL column would refuse.
  const Bytes empty;
  ASSERT_TRUE(c.execute("INSERT INTO t (n, b) VALUES (?, ?)", {max, empty}).ok());
  auto over = c.execute("INSERT INTO t (n, b) VALUES (?, ?)", {max + 1, empty});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "out of range integral type conversion attempted");
  // SQLite itself treats an unbound placeholder as NULL, so without the count check this would
  // surface as a constraint failure on b.
  auto count = c.execute("INSERT INTO t (n, b) VALUES (?, ?)", {std::uint64_t{1}});
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().kind(), Error::Kind::ParameterCount);

  auto rows = c.query_all("SELECT n, b, typeof(b) FROM t", {}, [](Row& r) {
    const auto n = r.u64(0);
    auto b = r.blob(1);
    return std::make_tuple(n, std::move(b), r.text(2));
  });
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);  // neither failed insert wrote anything
  EXPECT_EQ(std::get<0>((*rows)[0]), max);
  EXPECT_TRUE(std::get<1>((*rows)[0]).empty());
  EXPECT_EQ(std::get<2>((*rows)[0]), "blob");  // an empty byte string is a zero-length BLOB, never NULL
}

TEST_F(SqliteTest, ColumnReadersRefuseWhatDoesNotFit) {
  auto c = open_ok();
  struct Case {
    const char* select;
    Error::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"SELECT -1", Error::Kind::ColumnRange, "integral value out of range at index 0: -1"},
      {"SELECT 'x'", Error::Kind::InvalidColumn, "invalid column type TEXT at index 0, expected INTEGER"},
      {"SELECT 1.5", Error::Kind::InvalidColumn, "invalid column type REAL at index 0, expected INTEGER"},
  };
  for (const auto& k : cases) {
    // The reader returns a plain number even when the column doesn't fit; the failure comes out
    // through the result of query_one.
    auto r = c.query_one(k.select, {}, [](Row& row) { return row.u64(0); });
    ASSERT_FALSE(r.ok()) << k.select;
    EXPECT_EQ(r.error().kind(), k.kind) << k.select;
    EXPECT_EQ(r.error().text(), k.text) << k.select;
  }
  // Nothing is coerced between TEXT and BLOB, in either direction, although SQLite's own column
  // functions would do it.
  auto text_as_blob = c.query_one("SELECT 'x'", {}, [](Row& row) { return row.blob(0); });
  ASSERT_FALSE(text_as_blob.ok());
  EXPECT_EQ(text_as_blob.error().kind(), Error::Kind::InvalidColumn);
  auto blob_as_text = c.query_one("SELECT x'00'", {}, [](Row& row) { return row.text(0); });
  ASSERT_FALSE(blob_as_text.ok());
  // The cast relabels the byte ff as TEXT without checking it, so the type test passes and only
  // the UTF-8 check can refuse it.
  auto bad_utf8 = c.query_one("SELECT CAST(x'ff' AS TEXT)", {}, [](Row& row) { return row.text(0); });
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error().kind(), Error::Kind::ColumnConversion);
  auto short_key = c.query_one("SELECT zeroblob(31)", {}, [](Row& row) { return row.array<32>(0); });
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.error().text(), "conversion error at index 0: expected a BLOB of 32 bytes, found 31");
  // The first failing column is the one reported.
  auto first = c.query_one("SELECT 'a', -5", {}, [](Row& row) {
    // Column 1 is read before column 0 and both are negative or of the wrong type, so "first"
    // means first read, not lowest index. The separate variable fixes that order, because C++
    // leaves the order of function arguments open.
    const auto b = row.u64(1);
    return std::make_pair(b, row.u64(0));
  });
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "integral value out of range at index 1: -5");
  // 32-bit fields take 0 to 2^32 - 1; a boolean is any INTEGER.
  const std::pair<const char*, const char*> narrow[] = {
      {"SELECT 4294967296", "integral value out of range at index 0: 4294967296"},
      {"SELECT -1", "integral value out of range at index 0: -1"},
  };
  for (const auto& [select, text] : narrow) {
    auto r = c.query_one(select, {}, [](Row& row) { return row.u32(0); });
    ASSERT_FALSE(r.ok()) << select;
    EXPECT_EQ(r.error().text(), text);
  }
  auto widest = c.query_one("SELECT 4294967295", {}, [](Row& row) { return row.u32(0); });
  ASSERT_TRUE(widest.ok());
  EXPECT_EQ(**widest, 4294967295u);
  // Zero is false and any other integer true, negative ones included.
  auto flags = c.query_one("SELECT 0, 1, -7, 2", {}, [](Row& row) {
    return std::vector<bool>{row.boolean(0), row.boolean(1), row.boolean(2), row.boolean(3)};
  });
  ASSERT_TRUE(flags.ok());
  EXPECT_EQ(**flags, (std::vector<bool>{false, true, true, true}));
  auto text_flag = c.query_one("SELECT 'true'", {}, [](Row& row) { return row.boolean(0); });
  ASSERT_FALSE(text_flag.ok());
  EXPECT_EQ(text_flag.error().kind(), Error::Kind::InvalidColumn);

  // No row is a success with an empty optional, so callers must tell it apart from both an error
  // and a value.
  auto none = c.query_one("SELECT 1 WHERE 0", {}, [](Row& row) { return row.u64(0); });
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(SqliteTest, BatchStopsAtFirstFailureAndKeepsEarlierStatements) {
  auto c = open_ok();
  auto r =
      c.execute_batch("\n  CREATE TABLE a (x INTEGER);\n  CREATE TABLE a (x INTEGER);\n  CREATE TABLE b (x INTEGER);");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "table a already exists");
  // The batch opens no transaction, so table a was committed on its own before the second
  // statement failed. The absence of b shows that the third never ran.
  auto names = c.query_all("SELECT name FROM sqlite_master ORDER BY name", {}, [](Row& row) { return row.text(0); });
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"a"});
}

// A transaction lands all its statements or none, also when the failure
// comes from a trigger or from the body's own decision, and a second
// connection never sees half of it.
TEST_F(SqliteTest, TransactionsLandAllOrNone) {
  auto c = open_ok();
  // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, as a UNIQUE
  // failure does. Dropping the earlier inserts is therefore up to the rollback in transaction().
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (v TEXT NOT NULL UNIQUE);"
                              "CREATE TRIGGER no_z BEFORE INSERT ON t WHEN NEW.v = 'z'"
                              " BEGIN SELECT RAISE(ABORT, 'no z'); END;")
                  .ok());
  // Reads through a fresh connection each time, since c would also see its own uncommitted rows.
  // That connection closes on return and holds no lock against the next write.
  auto rows = [&] {
    auto other = open_ok();
    auto all = other.query_all("SELECT v FROM t ORDER BY v", {}, [](Row& r) { return r.text(0); });
    EXPECT_TRUE(all.ok());
    return all.ok() ? *all : std::vector<std::string>{};
  };
  // An error returned from the body is what makes the transaction roll back; on success the body's
  // value, here the number of rows, is passed on to the caller.
  auto insert_all = [&](std::vector<std::string> values) {
    return c.transaction([&](Connection& t) -> Result<std::uint64_t> {
      for (const auto& v : values) {
        auto done = t.execute("INSERT INTO t (v) VALUES (?)", {v});
        if (!done) return Err(std::move(done).error());
      }
      return values.size();
    });
  };

  auto stored = insert_all({"a", "b"});
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  EXPECT_EQ(*stored, 2u);
  struct Case {
    std::vector<std::string> values;
    const char* text;
  };
  // In the first case c and d go in before the stored a is refused, and both must vanish. Had c
  // survived, the second case would fail on its UNIQUE constraint rather than with "no z".
  const Case refused[] = {
      {{"c", "d", "a"}, "UNIQUE constraint failed: t.v"},
      {{"c", "z", "d"}, "no z"},
  };
  for (const auto& k : refused) {
    auto r = insert_all(k.values);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), k.text);
    EXPECT_EQ(rows(), (std::vector<std::string>{"a", "b"}));
  }
  // Every statement succeeds here and the body itself returns the error, so rollback can't depend
  // on SQLite having reported a failure.
  auto out_of_range = c.transaction([](Connection& t) -> Result<Unit> {
    if (auto done = t.execute("INSERT INTO t (v) VALUES ('c')", {}); !done) return Err(std::move(done).error());
    return Err(Error::out_of_range_value());
  });
  ASSERT_FALSE(out_of_range.ok());
  EXPECT_EQ(rows(), (std::vector<std::string>{"a", "b"}));

  // The connection is usable again after each rollback.
  ASSERT_TRUE(insert_all({"c"}).ok());
  EXPECT_EQ(rows(), (std::vector<std::string>{"a", "b", "c"}));
  // A transaction cannot begin inside another one.
  auto nested =
      c.transaction([](Connection& t) { return t.transaction([](Connection&) -> Result<Unit> { return Unit{}; }); });
  ASSERT_FALSE(nested.ok());
  // The inner call fails at its start, and its error becomes the outer body's result, reaching the
  // caller with the text unchanged.
  EXPECT_EQ(nested.error().text(), "cannot start a transaction within a transaction");
}

}  // namespace
}  // namespace zarnu_common::sqlite
