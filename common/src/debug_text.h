// The one-line debug form of values, as console lines and error texts show
// them: text in double quotes with escapes, optionals as None / Some(..),
// lists in brackets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarnu_common::debug {

// Text in double quotes: \" \\ \t \r \n \0 escaped, other control and
// non-printable characters (and bytes that are not UTF-8) as \u{hex}.
std::string quoted(std::string_view text);

inline std::string of(std::string_view text) { return debug::quoted(text); }
inline std::string of(const std::string& text) { return debug::quoted(text); }
inline std::string of(const char* text) { return debug::quoted(text); }
inline std::string of(bool value) { return value ? "true" : "false"; }
template <typename T>
requires std::is_integral_v<T> std::string of(T value) { return std::to_string(value); }

template <typename T>
std::string of(const std::optional<T>& value) {
  if (!value) return "None";
  return "Some(" + of(*value) + ")";
}

template <typename T>
std::string of(const std::vector<T>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += of(values[i]);
  }
  out += "]";
  return out;
}

// A record with named fields: Name { a: .., b: .. }; no fields: Name.
class Record {
 public:
  explicit Record(std::string_view name) : out_(name) {}
  template <typename T>
  Record& field(std::string_view name, const T& value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += of(value);
    return *this;
  }
  std::string str() const { return first_ ? out_ : out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

// A record that wraps one value: Name(value).
template <typename T>
std::string wrapped(std::string_view name, const T& value) {
  return std::string(name) + "(" + of(value) + ")";
}

}  // namespace zarnu_common::debug
