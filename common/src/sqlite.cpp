/*
 * Wraps SQLite's C interface so that failures come back as typed errors instead of result codes.
 * Connection::open first has SQLite's open() replaced, once per process, and opens nothing if that
 * failed. SQL then goes through prepare and step, with values bound in between: execute_batch
 * loops over a script, while execute takes one statement and refuses a row. A Row reads the
 * columns of a stepped statement and keeps the first failure, which must be checked before its
 * values are used. SQLite's message is copied into the error at once, before another call on the
 * connection can overwrite it.
 */
#include "common/src/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <limits>

#include "common/src/debug_text.h"
#include "common/src/utf8.h"

namespace zarnu_common::sqlite {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// 0x2 (read-write) + 0x4 (create) + 0x40 (URI) + 0x8000 (no mutex) = 0x8046; a changed flag stops
// the build here.
static_assert(kOpenFlags == 0x8046);
constexpr int kBusyTimeoutMs = 5000;

// SQLite makes the database and the journal, WAL and shared-memory files
// beside it with the mode 0644 less the umask (a journal takes the
// database's own mode). Ours hold the user's keys and passes: every file
// that SQLite makes for this process is the user's alone from its first
// byte. Its unix file layer lets a program replace the open() it calls;
// ours takes group and others out of the mode that SQLite asks for, and
// follows no symbolic link in place of the file, which would hand what it
// writes to wherever the link points. The process's umask stays the
// user's, for the files written for the user.
int open_for_the_user_alone(const char* path, int flags, int mode) {
  // The mask keeps the owner's bits alone: 0644 & 0700 = 0600.
  return ::open(path, flags | O_NOFOLLOW, static_cast<mode_t>(mode) & S_IRWXU);
}

}  // namespace

Status<std::string> replace_open(sqlite3_vfs* files) {
  if (files == nullptr) return Err(std::string("SQLite has no file layer"));
  // xSetSystemCall exists only from version 3 of the structure on, so the version is tested before
  // the member is read.
  if (files->iVersion < 3 || files->xSetSystemCall == nullptr) {
    return Err("SQLite's file layer \"" + std::string(files->zName) + "\" lets no system call be replaced");
  }
  // SQLite stores a generic function pointer and casts it back before calling, so the replacement
  // must keep the parameters (path, flags, mode). It then serves every later open through this
  // file layer, not just one connection's.
  const int rc = files->xSetSystemCall(files, "open", reinterpret_cast<sqlite3_syscall_ptr>(&open_for_the_user_alone));
  if (rc != SQLITE_OK) {
    return Err("SQLite's file layer \"" + std::string(files->zName) +
               "\" refused to replace open(): " + sqlite3_errstr(rc));
  }
  return Unit{};
}

Status<std::string> make_files_for_the_user_alone() {
  // A function-local static is initialised once even when threads race here, and a failure is kept
  // like a success: later calls return it without trying again.
  static const Status<std::string> made = replace_open(sqlite3_vfs_find(nullptr));
  return made;
}

namespace {

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    // SQLITE_NULL is the one storage class left.
    default: return "NULL";
  }
}

}  // namespace

// A TEXT value in column 2 where a BLOB is needed reads "invalid column type TEXT at index 2,
// expected BLOB".
Error Error::invalid_column(int index, std::string_view expected, std::string_view found) {
  return {Kind::InvalidColumn, 0,
          "invalid column type " + std::string(found) + " at index " + std::to_string(index) + ", expected " +
              std::string(expected)};
}

Error Error::column_range(int index, std::int64_t value) {
  return {Kind::ColumnRange, 0,
          "integral value out of range at index " + std::to_string(index) + ": " + std::to_string(value)};
}

Error Error::column_conversion(int index, std::string what) {
  return {Kind::ColumnConversion, 0, "conversion error at index " + std::to_string(index) + ": " + what};
}

Error Error::parameter_count(int expected, std::size_t given) {
  return {
      Kind::ParameterCount, 0,
      "wrong number of parameters: the statement has " + std::to_string(expected) + ", given " + std::to_string(given)};
}

std::string Error::debug() const {
  switch (kind()) {
    case Kind::Sqlite: return debug::Record("SqliteFailure").field("code", code_).field("message", text()).str();
    case Kind::ToSql: return debug::wrapped("ToSqlConversionFailure", text());
    case Kind::InvalidColumn: return debug::wrapped("InvalidColumnType", text());
    case Kind::ColumnRange: return debug::wrapped("IntegralValueOutOfRange", text());
    case Kind::ColumnConversion: return debug::wrapped("FromSqlConversionFailure", text());
    case Kind::ParameterCount: return debug::wrapped("InvalidParameterCount", text());
  }
  // Reached only by a kind outside the cases above; the switch has no default, so that a compiler
  // can warn when a new kind is not handled.
  return text();
}

// ---------------------------------------------------------------- Row

BytesView Row::blob_view(int index) {
  if (!ok()) return {};
  // The type is asked before the value, because SQLite leaves it undefined once a read has
  // converted the column.
  const int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_BLOB) {
    fail(Error::invalid_column(index, "BLOB", storage_class_name(type)));
    return {};
  }
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  // SQLite gives a null pointer for a zero-length BLOB; that is a valid empty value, so no failure
  // is recorded.
  if (data == nullptr) return {};
  return {data, size};
}

Bytes Row::blob(int index) {
  // The copy outlives the next step, unlike the view. An empty result may also mean a failure,
  // which ok() tells apart.
  const auto view = blob_view(index);
  return {view.begin(), view.end()};
}

std::optional<std::int64_t> Row::integer(int index) {
  if (!ok()) return std::nullopt;
  const int type = sqlite3_column_type(stmt_, index);
  // Without this test SQLite would convert silently: NULL would read as 0 and the TEXT "12" as 12.
  if (type != SQLITE_INTEGER) {
    fail(Error::invalid_column(index, "INTEGER", storage_class_name(type)));
    return std::nullopt;
  }
  return sqlite3_column_int64(stmt_, index);
}

std::uint64_t Row::u64(int index) {
  const auto value = integer(index);
  if (!value) return 0;
  if (*value < 0) {
    fail(Error::column_range(index, *value));
    return 0;
  }
  return static_cast<std::uint64_t>(*value);
}

std::uint32_t Row::u32(int index) {
  const auto value = integer(index);
  if (!value) return 0;
  // 4,294,967,295 passes; 4,294,967,296 and -1 are recorded as range errors instead of being cut
  // to 32 bits.
  if (*value < 0 || *value > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    fail(Error::column_range(index, *value));
    return 0;
  }
  return static_cast<std::uint32_t>(*value);
}

bool Row::boolean(int index) {
  const auto value = integer(index);
  return value && *value != 0;
}

std::string Row::text(int index) {
  if (!ok()) return {};
  const int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_TEXT) {
    fail(Error::invalid_column(index, "TEXT", storage_class_name(type)));
    return {};
  }
  // The text is fetched before its size: this call may convert the value to UTF-8, and the byte
  // count must be that of the converted text. Building the string by size also keeps any NUL bytes
  // inside it.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  std::string out = data == nullptr ? std::string() : std::string(data, size);
  // SQLite does not check the encoding of the text it stores, so it is checked on the way out.
  if (!utf8::valid(out)) {
    fail(Error::column_conversion(index, "invalid UTF-8 text"));
    return {};
  }
  return out;
}

void Row::fail(Error error) {
  if (!error_) error_ = std::move(error);
}

// ---------------------------------------------------------------- Connection

Result<Connection> Connection::open(const std::string& path) {
  // Without the replaced open() SQLite would make files that others may
  // read: nothing is opened then.
  if (auto made = make_files_for_the_user_alone(); !made) return Err(Error::sqlite(SQLITE_CANTOPEN, made.error()));
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands back a handle even for a failed open (unless memory ran
    // out); it carries the message and must be closed all the same.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // Extended codes are not switched on yet at this point, so the detailed code is asked for
    // explicitly.
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close(db);
    return Err(Error::sqlite(code, message + ": " + path));
  }
  // The owner takes the handle before the settings are made, so every return from here on closes
  // it.
  Connection connection(db);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return connection;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this test a self-move would close the handle and then keep it.
  if (this != &other) {
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// sqlite3_close refuses while a statement is not finalized, so Statements must be destroyed before
// their Connection. On the null handle of a moved-from object it does nothing.
Connection::~Connection() { sqlite3_close(db_); }

Error Connection::last_error() const { return Error::sqlite(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)); }

Result<Unit> Connection::execute_batch(const std::string& sql) {
  const char* rest = sql.c_str();
  while (*rest != '\0') {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // One statement is compiled at a time and the tail points past it. It has to run before the
    // next is compiled, since a later INSERT may need the table that an earlier CREATE makes.
    if (sqlite3_prepare_v2(db_, rest, -1, &raw, &tail) != SQLITE_OK) return Err(last_error());
    rest = tail;
    if (raw == nullptr) continue;  // only blanks or a comment were left
    Statement stmt(raw, db_);
    for (;;) {
      auto more = stmt.step();
      if (!more) return Err(std::move(more).error());
      if (!*more) break;
    }
  }
  return Unit{};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // The length is passed as an int. A larger size would turn negative in the cast, which SQLite
  // takes as "read up to the NUL", and a string_view need not have one.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return Err(Error::sqlite(SQLITE_TOOBIG, "string or blob too big"));
  }
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return Err(last_error());
  }
  // Blanks or a comment alone compile without an error but give no statement.
  if (raw == nullptr) return Err(Error::sqlite(SQLITE_MISUSE, "empty statement"));
  return Statement(raw, db_);
}

Result<Statement> Connection::prepare_bound(std::string_view sql, std::initializer_list<Value> values) {
  auto stmt = prepare(sql);
  if (!stmt) return stmt;
  // bind has SQLite copy text and blobs, so the statement returned does not depend on the caller's
  // views.
  if (auto bound = stmt->bind(values); !bound) return Err(std::move(bound).error());
  return stmt;
}

Result<std::uint64_t> Connection::execute(std::string_view sql, std::initializer_list<Value> values) {
  auto stmt = prepare_bound(sql, values);
  if (!stmt) return Err(std::move(stmt).error());
  auto more = stmt->step();
  if (!more) return Err(std::move(more).error());
  if (*more) return Err(Error::sqlite(SQLITE_MISUSE, "execute returned results - did you mean to call query?"));
  // Counts the rows that an INSERT, UPDATE or DELETE changed directly; those changed by triggers
  // or foreign key actions are left out.
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

// Autocommit is off from BEGIN until the COMMIT or ROLLBACK, so 0 means that a transaction is
// open.
bool Connection::in_transaction() const { return ::sqlite3_get_autocommit(db_) == 0; }

std::uint64_t Connection::last_insert_rowid() const {
  return static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db_));
}

// ---------------------------------------------------------------- Statement

Statement::~Statement() { sqlite3_finalize(stmt_); }

Error Statement::last_error() const { return Error::sqlite(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)); }

Result<Unit> Statement::bind(std::initializer_list<Value> values) {
  const int expected = sqlite3_bind_parameter_count(stmt_);
  // SQLite itself would run a statement with too few values, reading each unbound parameter as
  // NULL.
  if (static_cast<std::size_t>(expected) != values.size()) return Err(Error::parameter_count(expected, values.size()));
  int index = 1;
  for (const auto& value : values) {
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<std::uint64_t>(&value.get())) {
      // 2^63 - 1 still binds; 2^63 would become a negative integer in the cast below.
      if (*n > static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max())) {
        return Err(Error::out_of_range_value());
      }
      rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(*n));
    } else if (const auto* t = std::get_if<std::string_view>(&value.get())) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns.
      rc = sqlite3_bind_text64(stmt_, index, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      const auto& b = std::get<BytesView>(value.get());
      // A zero-length blob, never NULL: every column is NOT NULL.
      rc = b.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                     : sqlite3_bind_blob64(stmt_, index, b.data(), b.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return Err(last_error());
    ++index;
  }
  return Unit{};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // A locked database also ends here, once the busy timeout has run out; nothing is retried at
  // this level.
  return Err(last_error());
}

}  // namespace zarnu_common::sqlite
