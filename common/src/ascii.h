// ASCII text helpers for protocol tokens (header values, schemes, host
// names): no locale, exact bounds.
//
// Beast's own iequals (Boost 1.81) reads one byte past the end of its
// arguments when their last bytes differ; this one reads only what it is
// given.
#pragma once

#include <string_view>

namespace zarnu_common::ascii {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal but for the case of ASCII letters.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Without the blanks (spaces and tabs) around it: a header value as
// HTTP's optional white space leaves it.
constexpr std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace zarnu_common::ascii
