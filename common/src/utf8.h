// Strict UTF-8 decoding (no overlongs, no surrogates, nothing past U+10FFFF).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zarnu_common::utf8 {

// The code point starting at text[at] and its length in bytes, or nothing
// when the bytes there are not UTF-8.
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view text, std::size_t at);

bool valid(std::string_view text);

void append(std::string& out, char32_t c);

// The length of `text` without a character cut off at its end: where a
// stream is split into pieces, each piece stays text.
std::size_t complete_prefix(std::string_view text);

}  // namespace zarnu_common::utf8
