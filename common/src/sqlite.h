// The one SQLite layer of the process: RAII owners of a connection and a
// statement over the C interface, and helpers that run one statement with
// its values bound by position. The client store and the keeper store both
// reach the database file "data" through it, and nothing else talks SQL.
//
// A Connection and its Statements belong to one thread at a time: they are
// opened without SQLite's own mutex, so the library must be the thread-safe
// build (every Debian build is). Nothing is cached: callers open a
// connection per operation and let it close on return.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/src/kinded_error.h"
#include "common/src/result.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_vfs;

namespace zarnu_common::sqlite {

enum class ErrorKind {
  Sqlite,            // SQLite refused a call; `code()` is its extended result code
  ToSql,             // a value that cannot be bound (an unsigned above 2^63 - 1)
  InvalidColumn,     // a stored value of another storage class than the field needs
  ColumnRange,       // an integer that does not fit its field (a negative one)
  ColumnConversion,  // a value of the right class that still does not convert (size, UTF-8, enum)
  ParameterCount,    // a statement given another number of values than it has parameters
};

// Why a call of the layer failed. `text()` is what users see inside the
// callers' own errors ("[E30200] " + text): SQLite's own message for what
// SQLite reports, and our wording for values that do not convert.
class Error : public KindedError<ErrorKind> {
 public:
  static Error sqlite(int code, std::string message) { return {Kind::Sqlite, code, std::move(message)}; }
  static Error out_of_range_value() { return {Kind::ToSql, 0, "out of range integral type conversion attempted"}; }
  static Error invalid_column(int index, std::string_view expected, std::string_view found);
  static Error column_range(int index, std::int64_t value);
  static Error column_conversion(int index, std::string what);
  static Error parameter_count(int expected, std::size_t given);

  // SQLite's extended result code; 0 for the kinds that SQLite did not report.
  int code() const { return code_; }
  // "SqliteFailure { code: 2067, message: "UNIQUE constraint failed: t.c" }" and so on.
  std::string debug() const;

 private:
  Error(Kind kind, int code, std::string text) : KindedError(kind, std::move(text)), code_(code) {}
  int code_;
};

template <typename T>
using Result = zarnu_common::Result<T, Error>;

// Has SQLite's unix file layer make every file it makes for this process
// (a database, its journal, WAL and shared-memory files, a VACUUM INTO
// copy) its user's alone (0600) whatever the umask, and open none through a
// symbolic link in its place. Done once for the process; the answer is
// kept. Without it no connection opens, so a caller that must know before
// it goes on (the daemon's start) asks first: the reason is one line.
zarnu_common::Status<std::string> make_files_for_the_user_alone();
// The same on the file layer `files`, which may lack the means to replace
// a system call or refuse to; for the tests of that refusal.
zarnu_common::Status<std::string> replace_open(sqlite3_vfs* files);
using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

// One value to bind. Views only: the values live for the call that binds them.
class Value {
 public:
  Value(std::uint64_t v) : v_(v) {}
  Value(std::uint32_t v) : v_(std::uint64_t{v}) {}
  Value(std::uint8_t v) : v_(std::uint64_t{v}) {}
  Value(std::string_view v) : v_(v) {}
  Value(const std::string& v) : v_(std::string_view(v)) {}
  Value(const char* v) : v_(std::string_view(v)) {}
  Value(BytesView v) : v_(v) {}
  Value(const Bytes& v) : v_(BytesView(v)) {}
  template <std::size_t N>
  Value(const std::array<std::uint8_t, N>& v) : v_(BytesView(v)) {}

  const std::variant<std::uint64_t, std::string_view, BytesView>& get() const { return v_; }

 private:
  std::variant<std::uint64_t, std::string_view, BytesView> v_;
};

// The current row of a stepped statement, read by column position. The
// first failing column is kept and later reads give empty values, so a
// row reader reads its fields in order and the caller checks `error()` once.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  // A non-negative INTEGER.
  std::uint64_t u64(int index);
  // An INTEGER from 0 to 4,294,967,295.
  std::uint32_t u32(int index);
  // An INTEGER: true for any but 0, negative ones included.
  bool boolean(int index);
  // TEXT in UTF-8.
  std::string text(int index);
  // A BLOB (a zero-length one included); TEXT is refused.
  Bytes blob(int index);
  // A BLOB of exactly N bytes.
  template <std::size_t N>
  std::array<std::uint8_t, N> array(int index) {
    std::array<std::uint8_t, N> out{};
    const auto bytes = blob_view(index);
    if (!ok()) return out;
    if (bytes.size() != N) {
      fail(Error::column_conversion(
          index, "expected a BLOB of " + std::to_string(N) + " bytes, found " + std::to_string(bytes.size())));
      return out;
    }
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
  }
  // A BLOB, viewed in place until the next step.
  BytesView blob_view(int index);

  // Records a refusal of the row reader itself (an unknown enum number);
  // the first error wins.
  void fail(Error error);
  bool ok() const { return !error_; }
  const std::optional<Error>& error() const { return error_; }

 private:
  // The INTEGER of the column, or nothing after recording the refusal.
  std::optional<std::int64_t> integer(int index);

  sqlite3_stmt* stmt_;
  std::optional<Error> error_;
};

class Statement;

class Connection {
 public:
  // The store's connection rule: read-write, created when missing, URI
  // names, no connection mutex (flags 0x8046); extended result codes on and
  // a busy timeout of 5,000 ms. A failure reads SQLite's message, ": " and
  // the path. Every file SQLite makes (the database, its journal, WAL and
  // shared-memory files) is its user's alone (0600), whatever the umask,
  // and none is opened through a symbolic link; when that cannot be made
  // so, nothing opens.
  static Result<Connection> open(const std::string& path);

  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs every statement of `sql` in order, each committing by itself; the
  // first failure ends the batch.
  Result<Unit> execute_batch(const std::string& sql);
  Result<Statement> prepare(std::string_view sql);
  // Prepares, binds and steps one statement that yields no row; returns the
  // number of rows it changed.
  Result<std::uint64_t> execute(std::string_view sql, std::initializer_list<Value> values);
  std::uint64_t last_insert_rowid() const;
  // Whether a transaction is open: some failures (a full disk, an I/O
  // error, a trigger's RAISE(ROLLBACK)) end it by themselves.
  bool in_transaction() const;

  // Runs `body(Connection&) -> Result<T>` as one transaction, so that its
  // statements land all or none: committed when the body succeeds, rolled
  // back when the body or the commit fails, and the failure handed back.
  // BEGIN IMMEDIATE takes the write lock before the body reads anything
  // (waiting up to the busy timeout for other writers), so a body that
  // reads, decides and writes sees no other connection's write in between.
  template <typename F>
  auto transaction(F&& body) -> decltype(body(std::declval<Connection&>()));

  // The first row that a statement yields, read by `read_row(Row&) -> T`.
  template <typename F>
  auto query_one(std::string_view sql, std::initializer_list<Value> values, F&& read_row)
      -> Result<std::optional<decltype(read_row(std::declval<Row&>()))>>;
  // Every row, in the order SQLite yields them; one failing row fails all.
  template <typename F>
  auto query_all(std::string_view sql, std::initializer_list<Value> values, F&& read_row)
      -> Result<std::vector<decltype(read_row(std::declval<Row&>()))>>;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  Error last_error() const;
  // `sql` prepared with `values` bound, ready for its first step.
  Result<Statement> prepare_bound(std::string_view sql, std::initializer_list<Value> values);
  sqlite3* db_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds by position from 1; the number of values must match the
  // statement's parameters. An unsigned above 2^63 - 1 fails before
  // anything runs.
  Result<Unit> bind(std::initializer_list<Value> values);
  // true: a row is ready (read it with `row()`); false: the statement is done.
  Result<bool> step();
  Row row() { return Row(stmt_); }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Error last_error() const;
  sqlite3_stmt* stmt_;
  sqlite3* db_;
};

template <typename F>
auto Connection::transaction(F&& body) -> decltype(body(std::declval<Connection&>())) {
  if (auto begun = execute_batch("BEGIN IMMEDIATE"); !begun) return Err(std::move(begun).error());
  auto out = body(*this);
  if (out) {
    auto committed = execute_batch("COMMIT");
    if (committed) return out;
    out = Err(std::move(committed).error());
  }
  // Some failures (a full disk, an I/O error) have ended the transaction
  // already; the rollback then has nothing to do and its own error is moot.
  (void)execute_batch("ROLLBACK");
  return out;
}

template <typename F>
auto Connection::query_one(std::string_view sql, std::initializer_list<Value> values, F&& read_row)
    -> Result<std::optional<decltype(read_row(std::declval<Row&>()))>> {
  using T = decltype(read_row(std::declval<Row&>()));
  auto stmt = prepare_bound(sql, values);
  if (!stmt) return Err(std::move(stmt).error());
  auto more = stmt->step();
  if (!more) return Err(std::move(more).error());
  if (!*more) return std::optional<T>();
  Row row = stmt->row();
  T value = read_row(row);
  if (!row.ok()) return Err(*row.error());
  return std::optional<T>(std::move(value));
}

template <typename F>
auto Connection::query_all(std::string_view sql, std::initializer_list<Value> values, F&& read_row)
    -> Result<std::vector<decltype(read_row(std::declval<Row&>()))>> {
  using T = decltype(read_row(std::declval<Row&>()));
  auto stmt = prepare_bound(sql, values);
  if (!stmt) return Err(std::move(stmt).error());
  std::vector<T> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return Err(std::move(more).error());
    if (!*more) return out;
    Row row = stmt->row();
    T value = read_row(row);
    if (!row.ok()) return Err(*row.error());
    out.push_back(std::move(value));
  }
}

}  // namespace zarnu_common::sqlite
