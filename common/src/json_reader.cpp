/*
 * Reads JSON by pulling values from a text with one byte of lookahead, either into the types a
 * caller asks for or into a generic tree. The first failure is kept with its line and column, and
 * from then on peek_ws() answers -1, so that open loops and nested calls run out by themselves; a
 * value returned after a failure means nothing. Containers need a fixed order of calls: begin,
 * then next_element() or next_key() before each value, that value read in full, and the matching
 * end.
 */
#include "common/src/json_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/src/debug_text.h"
#include "common/src/utf8.h"

namespace zarnu_common::json {
namespace {

bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// A finite double the way the daemon prints numbers in messages: the
// shortest digits that read back to the same value, never in exponent form,
// with ".0" added when no decimal point shows.
std::string float_text(double value) {
  if (!std::isfinite(value)) return value > 0 ? "inf" : (value < 0 ? "-inf" : "NaN");
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const auto e_pos = sci.find('e');
  std::string mantissa = sci.substr(0, e_pos);
  const int exponent = std::stoi(sci.substr(e_pos + 1));
  bool negative = false;
  if (!mantissa.empty() && mantissa[0] == '-') {
    negative = true;
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // value = 0.d1d2d3... * 10^(exponent + 1)
  const int point = exponent + 1;
  // 1234.5 arrives as 1.2345e+03: digits 12345, point 4, so "1234.5". 0.001 has digit 1 and point
  // -2, which puts two zeros after "0.". 1e21 has point 22, so 21 zeros follow its digit.
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  if (out.find('.') == std::string::npos) out += ".0";
  return negative ? "-" + out : out;
}

}  // namespace

std::string Error::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string describe_number(const Number& n) {
  if (auto u = std::get_if<std::uint64_t>(&n)) return fmt::format("integer `{}`", *u);
  if (auto i = std::get_if<std::int64_t>(&n)) return fmt::format("integer `{}`", *i);
  return fmt::format("floating point `{}`", float_text(std::get<double>(n)));
}

std::size_t line_of(std::string_view text, std::size_t index, std::size_t* column) {
  std::size_t line = 1;
  std::size_t col = 0;
  for (std::size_t i = 0; i < index && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  *column = col;
  return line;
}

// The position is that of the last byte eaten, so callers eat an offending byte before they call
// this. Later failures are dropped, as they mostly follow from the first.
void Reader::fail(std::string message) {
  if (error_) return;
  Error e{std::move(message)};
  e.line = line_of(text_, at_, &e.column);
  error_ = std::move(e);
}

// For a byte that was looked at but not eaten: the position moves one further to take it in. In
// `[1 2]` the 2 is at index 3 and the error names column 4. At the end of the text it stays at the
// end.
void Reader::fail_peek(std::string message) {
  if (error_) return;
  Error e{std::move(message)};
  e.line = line_of(text_, std::min(text_.size(), at_ + 1), &e.column);
  error_ = std::move(e);
}

int Reader::peek_ws() {
  if (!ok()) return -1;
  while (at_ < text_.size() && is_ws(static_cast<unsigned char>(text_[at_]))) ++at_;
  return peek();
}

// skip_value() and read_any() call themselves for nested containers, so this count bounds their
// recursion. close() takes the level off again.
void Reader::enter() {
  if (++depth_ > kDepthLimit) fail("recursion limit exceeded");
}

// The caller has eaten the first letter. A wrong byte is eaten before the failure so that the
// column names it: `nul1` fails at column 4.
void Reader::parse_ident(std::string_view rest) {
  for (char c : rest) {
    const int next = peek();
    if (next < 0) return fail("EOF while parsing a value");
    eat();
    if (next != static_cast<unsigned char>(c)) return fail("expected ident");
  }
}

// Checks the grammar first and converts the whole lexeme afterwards. A failure during the scan
// does not return at once; the ok() check before the conversion stops it.
Number Reader::parse_number() {
  const std::size_t start = at_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    eat();
  }
  // Eats a run of digits, of which there must be at least one.
  auto digits = [this] {
    const int c = peek();
    if (c < 0) return fail("EOF while parsing a value");
    if (c < '0' || c > '9') return fail_peek("invalid number");
    while (peek() >= '0' && peek() <= '9') eat();
  };
  int c = peek();
  if (c < 0) fail("EOF while parsing a value");
  if (c < '0' || c > '9') fail("invalid number");
  bool is_float = false;
  if (c == '0') {
    eat();
    c = peek();
    // A leading zero must stand alone: `0.5` passes, `01` is refused at the 1.
    if (c >= '0' && c <= '9') fail_peek("invalid number");
  } else {
    digits();
    c = peek();
  }
  if (c == '.') {
    is_float = true;
    eat();
    digits();
    c = peek();
  }
  if (c == 'e' || c == 'E') {
    is_float = true;
    eat();
    if (peek() == '+' || peek() == '-') eat();
    digits();
  }
  if (!ok()) return {};
  const std::string_view lexeme = text_.substr(start, at_ - start);
  if (!is_float) {
    if (!negative) {
      std::uint64_t u = 0;
      auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), u);
      if (r.ec == std::errc()) return u;
    } else {
      std::int64_t i = 0;
      auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), i);
      if (r.ec == std::errc()) return i;
    }
  }
  // Floats come here, and so do integers that do not fit 64 bits: 18446744073709551616 becomes a
  // double. The copy supplies the terminator that strtod needs and a view lacks. 1e400 turns
  // infinite and is refused.
  const std::string copy(lexeme);
  const double d = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(d)) fail("number out of range");
  return d;
}

// The caller has eaten the opening quote; the closing one is eaten here. Plain bytes are copied in
// runs that end at a quote, a backslash or a control byte. All of these are ASCII, so a run never
// cuts a valid multi-byte character and can be checked on its own.
std::string Reader::parse_string_body() {
  std::string out;
  while (ok()) {
    const std::size_t run_start = at_;
    while (at_ < text_.size()) {
      const unsigned char b = static_cast<unsigned char>(text_[at_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++at_;
    }
    const std::string_view run = text_.substr(run_start, at_ - run_start);
    if (!utf8::valid(run)) {
      fail("invalid unicode code point");
      break;
    }
    out.append(run);
    const int c = peek();
    if (c < 0) {
      fail("EOF while parsing a string");
      break;
    }
    eat();
    if (c == '"') return out;
    if (c != '\\') {
      fail("control character (\\u0000-\\u001F) found while parsing a string");
      break;
    }
    parse_escape(out);
  }
  return {};
}

void Reader::parse_escape(std::string& out) {
  const int e = peek();
  if (e < 0) return fail("EOF while parsing a string");
  eat();
  switch (e) {
    case '"': out += '"'; return;
    case '\\': out += '\\'; return;
    case '/': out += '/'; return;
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'n': out += '\n'; return;
    case 'r': out += '\r'; return;
    case 't': out += '\t'; return;
    case 'u': break;
    default: return fail("invalid escape");
  }
  char32_t cp = parse_hex4();
  if (cp >= 0xdc00 && cp <= 0xdfff) return fail("lone leading surrogate in hex escape");
  if (cp >= 0xd800 && cp <= 0xdbff) {
    // A leading surrogate: the trailing one must follow as "\uXXXX".
    for (const char next : {'\\', 'u'}) {
      if (peek() != next) return fail(peek() < 0 ? "EOF while parsing a string" : "unexpected end of hex escape");
      eat();
    }
    const char32_t low = parse_hex4();
    if (low < 0xdc00 || low > 0xdfff) return fail("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
  }
  // parse_hex4() returns 0 when it fails; without this check a NUL would be appended.
  if (ok()) utf8::append(out, cp);
}

char32_t Reader::parse_hex4() {
  char32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = peek();
    if (h < 0) {
      fail("EOF while parsing a string");
      return 0;
    }
    eat();
    const int lower = h | 0x20;  // 'A'..'F' read as 'a'..'f'
    const bool digit = h >= '0' && h <= '9';
    if (!digit && (lower < 'a' || lower > 'f')) {
      fail("invalid escape");
      return 0;
    }
    v = v * 16 + static_cast<char32_t>(digit ? h - '0' : lower - 'a' + 10);
  }
  return v;
}

// Names the value really found. Scalars are read through, so that the message can quote them; if
// one is malformed, its own error came first and stands. An opening bracket is left unread, as the
// kind alone is reported.
void Reader::invalid_type(std::string_view expected) {
  const int c = peek_ws();
  std::string found;
  switch (c) {
    case -1: return fail_peek("EOF while parsing a value");
    case 'n':
      eat();
      parse_ident("ull");
      return fail(fmt::format("invalid type: null, expected {}", expected));
    case 't':
      eat();
      parse_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      parse_ident("alse");
      found = "boolean `false`";
      break;
    case '"':
      eat();
      found = "string " + debug::quoted(parse_string_body());
      break;
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c != '-' && (c < '0' || c > '9')) return fail_peek("expected value");
      found = describe_number(parse_number());
  }
  fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// With a maximum of 255, 300 fails as "invalid value: integer `300`" and 1.5 as "invalid type:
// floating point `1.5`". An integer beyond 64 bits has become a double by then and counts as a
// wrong type.
std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  const int c = peek_ws();
  if (c != '-' && (c < '0' || c > '9')) {
    invalid_type(expected);
    return 0;
  }
  const Number n = parse_number();
  if (const auto* u = std::get_if<std::uint64_t>(&n); u && *u <= max) return *u;
  // A signed result that is not negative can only be `-0`, since parse_number() gives literals
  // without a minus as unsigned.
  if (const auto* i = std::get_if<std::int64_t>(&n); i && *i >= 0 && static_cast<std::uint64_t>(*i) <= max) {
    return static_cast<std::uint64_t>(*i);
  }
  // A float is of another type; an integer out of range another value.
  const bool integer = !std::holds_alternative<double>(n);
  fail(fmt::format("invalid {}: {}, expected {}", integer ? "value" : "type", describe_number(n), expected));
  return 0;
}

bool Reader::read_bool() {
  const int c = peek_ws();
  if (c != 't' && c != 'f') {
    invalid_type("a boolean");
    return false;
  }
  eat();
  parse_ident(c == 't' ? "rue" : "alse");
  return c == 't';
}

std::string Reader::read_string() {
  if (peek_ws() != '"') {
    invalid_type("a string");
    return {};
  }
  eat();
  return parse_string_body();
}

// On false nothing but whitespace has been eaten, so the caller can go on to read the value
// itself. Any word starting with n returns true, with the failure set if it is not `null`.
bool Reader::read_null() {
  if (peek_ws() != 'n') return false;
  eat();
  parse_ident("ull");
  return true;
}

// One at_first_ flag serves all levels: it is set here, and close() clears it, which is right for
// the outer container because the one just closed was a member of it.
void Reader::open(char opening, std::string_view expected) {
  if (peek_ws() != opening) return invalid_type(expected);
  enter();
  eat();
  at_first_ = true;
}

void Reader::begin_seq(std::string_view expected) { open('[', expected); }

// Moves to the next member and eats the comma before it. The closing bracket is left for end_seq()
// or end_object(). False means either the end or a failure; in `[1,]` the comma is eaten and the
// bracket behind it fails as a trailing comma.
bool Reader::next_member(char closing, std::string_view eof) {
  int c = peek_ws();
  if (c == closing) return false;
  if (!at_first_) {
    if (c != ',') {
      fail_peek(c < 0 ? std::string(eof) : fmt::format("expected `,` or `{}`", closing));
      return false;
    }
    eat();
    c = peek_ws();
    if (c == closing) {
      fail_peek("trailing comma");
      return false;
    }
  }
  at_first_ = false;
  if (c < 0) fail_peek(std::string(eof));
  return ok();
}

bool Reader::next_element() { return next_member(']', "EOF while parsing a list"); }

void Reader::close() {
  eat();
  leave();
  at_first_ = false;
}

// Also called when the reader of a fixed number of elements stops early, so a comma can stand
// here: `[1,2,3]` read as two elements ends with "trailing characters".
void Reader::end_seq() {
  const int c = peek_ws();
  if (c == ']') return close();
  if (c == ',') {
    eat();
    return fail_peek(peek_ws() == ']' ? "trailing comma" : "trailing characters");
  }
  fail_peek(c < 0 ? "EOF while parsing a list" : "trailing characters");
}

// `element` must read exactly one value per call, or the next separator is looked for in the wrong
// place.
void Reader::read_seq(std::string_view expected, const std::function<void()>& element) {
  begin_seq(expected);
  while (next_element()) element();
  end_seq();
}

void Reader::begin_object() { open('{', "map"); }

void Reader::parse_colon() {
  const int c = peek_ws();
  if (c == ':') return eat();
  fail_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

// Eats the colon too, so the caller must read or skip the value before asking again. An empty
// result means the end or a failure; end_object() then accepts the brace or keeps the error.
std::optional<std::string> Reader::next_key() {
  if (!next_member('}', "EOF while parsing an object")) return std::nullopt;
  if (peek() != '"') {
    fail_peek("key must be a string");
    return std::nullopt;
  }
  eat();
  std::string key = parse_string_body();
  parse_colon();
  if (!ok()) return std::nullopt;
  return key;
}

void Reader::end_object() {
  const int c = peek_ws();
  if (c == '}') return close();
  if (c == ',') return fail_peek("trailing comma");
  fail_peek(c < 0 ? "EOF while parsing an object" : "trailing characters");
}

// The value is checked as strictly as one that is read, including escapes, depth and number range.
// The returned view is the raw text without surrounding whitespace and points into the reader's
// input.
std::string_view Reader::skip_value() {
  const int c = peek_ws();
  const std::size_t start = at_;
  switch (c) {
    case -1: fail_peek("EOF while parsing a value"); break;
    case 'n':
      eat();
      parse_ident("ull");
      break;
    case 't':
      eat();
      parse_ident("rue");
      break;
    case 'f':
      eat();
      parse_ident("alse");
      break;
    case '"':
      eat();
      parse_string_body();
      break;
    case '[': read_seq("a sequence", [this] { skip_value(); }); break;
    case '{': {
      begin_object();
      while (next_key()) skip_value();
      end_object();
      break;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        parse_number();
      } else {
        fail_peek("expected value");
      }
  }
  return text_.substr(start, at_ - start);
}

nlohmann::json Reader::read_any(const std::function<bool(const std::string&)>& on_duplicate) {
  const int c = peek_ws();
  switch (c) {
    case -1: fail_peek("EOF while parsing a value"); return nullptr;
    case 'n':
      eat();
      parse_ident("ull");
      return nullptr;
    case 't':
      eat();
      parse_ident("rue");
      return true;
    case 'f':
      eat();
      parse_ident("alse");
      return false;
    case '"': eat(); return parse_string_body();
    case '[': {
      nlohmann::json array = nlohmann::json::array();
      read_seq("a sequence", [&] { array.push_back(read_any(on_duplicate)); });
      return array;
    }
    case '{': {
      nlohmann::json object = nlohmann::json::object();
      begin_object();
      while (auto key = next_key()) {
        const bool repeated = object.contains(*key);
        nlohmann::json value = read_any(on_duplicate);
        // The repeated value has to be read before the question is asked, as the reader must get
        // past it either way. True replaces the earlier value, false keeps it.
        if (repeated && !on_duplicate(*key)) continue;
        object[*key] = std::move(value);
      }
      end_object();
      return object;
    }
    default:
      if (c != '-' && (c < '0' || c > '9')) {
        fail_peek("expected value");
        return nullptr;
      }
      const Number n = parse_number();
      if (auto u = std::get_if<std::uint64_t>(&n)) return *u;
      if (auto i = std::get_if<std::int64_t>(&n)) return *i;
      return std::get<double>(n);
  }
}

// After an earlier failure peek_ws() gives -1, so this adds nothing to it.
void Reader::expect_end() {
  if (peek_ws() >= 0) fail_peek("trailing characters");
}

// Accepts a record as an object or as an array in field order. read_field(i) must consume the
// value of field i. Checks made after a failed read do no harm, because the first error is kept.
void read_record(Reader& reader, std::string_view type_name, std::span<const Field> fields,
                 const std::function<void(std::size_t)>& read_field) {
  const int c = reader.peek_ws();
  if (c == '[') {
    reader.begin_seq(type_name);
    std::size_t count = 0;
    while (count < fields.size() && reader.next_element()) read_field(count++);
    // A short array is refused after its closing bracket, as its length is
    // then known.
    reader.end_seq();
    // In array form the optional mark does not count: `[1]` for three fields fails with "invalid
    // length 1".
    if (count < fields.size()) {
      reader.fail(fmt::format("invalid length {}, expected struct {} with {} element{}", count, type_name,
                              fields.size(), fields.size() == 1 ? "" : "s"));
    }
    return;
  }
  if (c != '{') return reader.invalid_type(fmt::format("struct {}", type_name));
  reader.begin_object();
  std::vector<bool> seen(fields.size(), false);
  while (auto key = reader.next_key()) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != *key) ++i;
    if (i == fields.size()) {
      // Unknown keys are ignored, but their values must still be well-formed.
      reader.skip_value();
      continue;
    }
    if (seen[i]) return reader.fail(duplicate_field(fields[i].name));
    seen[i] = true;
    read_field(i);
  }
  reader.end_object();
  // Runs after the closing brace, since keys may come in any order. The first missing field in the
  // order of `fields` is the one reported.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && !fields[i].optional) return reader.fail(missing_field(fields[i].name));
  }
}

// For `{"a":1,"a":2}` the result is {"a":2} when the last duplicate is kept; otherwise the
// callback fails the reader, and next_key() then ends the object.
Result<nlohmann::json, Error> parse(std::string_view text, bool keep_last_duplicate) {
  return read_document<nlohmann::json>(text, [&](Reader& r) {
    return r.read_any([&](const std::string& key) {
      if (!keep_last_duplicate) r.fail(duplicate_field(key));
      return keep_last_duplicate;
    });
  });
}

}  // namespace zarnu_common::json
