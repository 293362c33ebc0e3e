/*
 * Writes JSON and parses durations, booleans and integers by Go's text rules. JSON is serialized
 * by the library first and then adjusted character by character. The parsers report bad text
 * through their return value and do not throw for it.
 */
#include "tools/kubo/src/go_text.h"

#include <limits>
#include <optional>

namespace zarnu_kubo {

std::string go_json(const nlohmann::ordered_json& value) {
  const std::string plain = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const char c = plain[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < plain.size() && plain[i + 1] == '\x80' &&
               (plain[i + 2] == '\xa8' || plain[i + 2] == '\xa9')) {
      out += plain[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // U+2028 and U+2029 take three bytes in UTF-8; the loop's own step accounts for the third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

zarnu_common::Result<std::int64_t, std::string> parse_go_duration(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  const auto invalid = [&] { return zarnu_common::Err("time: invalid duration " + quoted); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit.
  if (s == "0") return std::int64_t{0};
  if (s.empty()) return invalid();
  long double total = 0;
  // Each round takes a number and its unit and adds them up: "1h30m" gives 3600 * 10^9 plus 1800 *
  // 10^9, or 5.4 * 10^12 ns.
  while (!s.empty()) {
    long double value = 0;
    bool digits = false;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      value = value * 10 + (s.front() - '0');
      s.remove_prefix(1);
      digits = true;
    }
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      long double scale = 0.1L;
      while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
        value += scale * (s.front() - '0');
        scale /= 10;
        s.remove_prefix(1);
        digits = true;
      }
    }
    if (!digits) return invalid();
    // The unit runs up to the next digit or dot, which is where the next number starts.
    std::size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && (s[unit_len] < '0' || s[unit_len] > '9')) ++unit_len;
    const std::string_view unit = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    long double scale;
    if (unit.empty()) return zarnu_common::Err("time: missing unit in duration " + quoted);
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") {
      scale = 1e3L;
    } else if (unit == "ms") {
      scale = 1e6L;
    } else if (unit == "s") {
      scale = 1e9L;
    } else if (unit == "m") {
      scale = 60e9L;
    } else if (unit == "h") {
      scale = 3600e9L;
    } else {
      return zarnu_common::Err("time: unknown unit \"" + std::string(unit) + "\" in duration " + quoted);
    }
    total += value * scale;
    // Tested before the cast below, since converting a floating value that is out of range to
    // int64 is undefined.
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) return invalid();
  }
  // The cast drops any fraction of a nanosecond: "1.5ns" gives 1.
  const auto ns = static_cast<std::int64_t>(total);
  return negative ? -ns : ns;
}

std::optional<bool> parse_go_bool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_go_int(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The prefix picks the base: "0x1F" is 31 and "010" is 8. A lone "0" is too short for these
  // branches and stays decimal.
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Up to 2^63, the magnitude of the smallest int64.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t value = 0;
  // An underscore has to follow a digit and cannot come last: "0x1_0" is 16, while "0x1__0" and
  // "0x10_" are refused.
  bool last_underscore = true;
  for (char c : s) {
    if (c == '_' && base != 10) {
      if (last_underscore) return std::nullopt;
      last_underscore = true;
      continue;
    }
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    const auto b = static_cast<std::uint64_t>(base);
    const auto d = static_cast<std::uint64_t>(digit);
    // Tests whether value * b + d would pass 2^63 without computing it. In decimal,
    // 922337203685477580 may still take the digit 8, which gives exactly 2^63, but not 9.
    if (value > (kLimit - d) / b) return std::nullopt;
    value = value * b + d;
    last_underscore = false;
  }
  if (last_underscore) return std::nullopt;
  // 2^63 is valid only with a minus sign. The next line returns the minimum directly, because its
  // magnitude has no positive int64 to negate.
  if (!negative && value == kLimit) return std::nullopt;
  if (negative) return value == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

}  // namespace zarnu_kubo
