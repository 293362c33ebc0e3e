// The strict JSON reader behind every JSON input of the daemon: "config",
// JSON-RPC params and parameter records, and the Kubo repository
// configuration.
//
// It reads RFC 8259 JSON from memory as a pull parser and reports errors in
// the daemon's own wording ("invalid type: string \"x\", expected u16 at
// line 1 column 9"). Typed reading follows one set of rules for records:
// a record is an object with its fields by name (unknown keys skipped,
// repeated keys refused, missing required fields named) or an array of its
// fields in order. Repeated keys in free-form documents are reported to the
// caller, which decides.
//
// A Reader is a single-threaded cursor over caller-owned text. Like the
// compact byte reader, it keeps the first error it meets and from then on
// reads nothing: peeks see the end, reads return empty values and loops over
// members stop. A reader of a record reads on and checks `ok()` once; the
// entry points at the bottom do that and return Result.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/src/result.h"

namespace zarnu_common::json {

// A reading error: the message and, where known, the line and column at
// which reading stopped (line 0: no position).
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // The message, then " at line L column C" when a position is known.
  std::string text() const;
};

// The line (from 1) of byte `index` of `text`, and in `column` how many
// bytes of that line come before it: the position in reading errors.
std::size_t line_of(std::string_view text, std::size_t index, std::size_t* column);

// A number as the reader met it.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

class Reader {
 public:
  // Nesting deeper than this many arrays and objects is refused.
  static constexpr std::size_t kDepthLimit = 128;

  explicit Reader(std::string_view text) : text_(text) {}

  // False once reading has failed; `error()` then says why and where.
  bool ok() const { return !error_; }
  const Error& error() const { return *error_; }

  // Skips white space and returns the next byte, or -1 at the end (and
  // after a failure).
  int peek_ws();
  int peek() const { return ok() && at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; }
  void eat() {
    if (ok() && at_ < text_.size()) ++at_;
  }
  std::size_t offset() const { return at_; }
  std::string_view text() const { return text_; }

  // Records an error positioned where reading stopped: `fail` after the
  // last byte read, `fail_peek` at the byte looked at. The first one wins.
  void fail(std::string message);
  void fail_peek(std::string message);

  // Typed values. `expected` names the type in invalid-type messages.
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
  bool read_bool();
  std::string read_string();
  // True and consumes a null when one comes next.
  bool read_null();

  // Reads an array element by element: `element()` is called for each one.
  void read_seq(std::string_view expected, const std::function<void()>& element);

  // Skips one well-formed value and returns its text.
  std::string_view skip_value();

  // A free-form value. `on_duplicate(key)` decides about a key repeated in
  // one object: true keeps the later value; a refusal fails the reader.
  nlohmann::json read_any(const std::function<bool(const std::string&)>& on_duplicate);

  // Describes the value that comes next and fails with
  // "invalid type: <found>, expected <expected>".
  void invalid_type(std::string_view expected);

  // Only white space may follow.
  void expect_end();

  // Array walking for readers that read elements themselves: `begin_seq`
  // consumes "[" (or fails with `expected`); `next_element` is true when
  // an element comes next (consuming the comma before it) and false when
  // the array closes; `end_seq` consumes the "]".
  void begin_seq(std::string_view expected);
  bool next_element();
  void end_seq();

  // Object walking: `begin_object` consumes "{"; `next_key` returns the next
  // key (consuming it and the colon) or nothing when the object closes (the
  // "}" is left for `end_object`).
  void begin_object();
  std::optional<std::string> next_key();
  void end_object();

 private:
  Number parse_number();
  std::string parse_string_body();      // after the opening quote
  void parse_escape(std::string& out);  // after the backslash
  char32_t parse_hex4();
  void parse_ident(std::string_view rest);
  void parse_colon();
  // Between the members of an array or object that `closing` ends: true when
  // one follows (the comma before it consumed); `eof` is the message for
  // the end of the text.
  bool next_member(char closing, std::string_view eof);
  // Consume the "[" or "{" that opens an array or object (or fail with
  // `expected`), and the "]" or "}" of the innermost one.
  void open(char opening, std::string_view expected);
  void close();
  // The depth guard of arrays and objects.
  void enter();
  void leave() { --depth_; }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t depth_ = 0;
  // The innermost array or object has just opened: no comma comes before
  // its next member.
  bool at_first_ = false;
  std::optional<Error> error_;
};

// One field of a record: its key and whether it may be missing.
struct Field {
  std::string_view name;
  bool optional = false;
};

// Reads a record named `type_name` ("struct Config" in messages) in either
// shape; `read_field(i)` reads the value of fields[i].
void read_record(Reader& reader, std::string_view type_name, std::span<const Field> fields,
                 const std::function<void(std::size_t)>& read_field);

// The messages of shape errors, for readers that build their own.
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string describe_number(const Number& n);

// Reads a whole document with `read` and checks that nothing follows it.
template <typename T>
Result<T, Error> read_document(std::string_view text, const std::function<T(Reader&)>& read) {
  Reader reader(text);
  T value = read(reader);
  reader.expect_end();
  if (!reader.ok()) return Err(reader.error());
  return value;
}

// Reads a free-form document; a key repeated in one object keeps its last
// value when `keep_last_duplicate`, otherwise it is refused.
Result<nlohmann::json, Error> parse(std::string_view text, bool keep_last_duplicate);

}  // namespace zarnu_common::json
