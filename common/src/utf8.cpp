/*
 * Converts between UTF-8 bytes and code points. The rules of the encoding are checked in decode
 * alone; valid walks a text by the lengths decode returns. append and complete_prefix check
 * nothing: one encodes whatever number it is given, the other looks only at the last few bytes.
 */
#include "common/src/utf8.h"

#include <algorithm>

namespace zarnu_common::utf8 {

// `at` must be below text.size(), because the lead byte is read before any length is checked.
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t left = text.size() - at;
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) return std::pair{char32_t{b0}, std::size_t{1}};
  std::size_t len;
  char32_t c;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, c = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, c = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (left < len) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(at + k);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3f);
  }
  // min is the smallest code point that needs len bytes, so C0 80, which gives 0 against a min of
  // 0x80, is refused as overlong.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
  return std::pair{c, len};
}

bool valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto d = decode(text, i);
    if (!d) return false;
    i += d->second;
  }
  return true;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

std::size_t complete_prefix(std::string_view text) {
  // The last character starts at most three bytes before the end.
  const std::size_t reach = std::min<std::size_t>(4, text.size());
  for (std::size_t back = 1; back <= reach; ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xc0) == 0x80) continue;
    // For a text ending in E2 82, back is 2 and length 3, so both bytes are cut off.
    const std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    return back < length ? text.size() - back : text.size();
  }
  // Reached when the text is empty or only continuation bytes were seen; nothing is cut then.
  return text.size();
}

}  // namespace zarnu_common::utf8
