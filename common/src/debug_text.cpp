#include "common/src/debug_text.h"

#include <fmt/format.h>

#include "common/src/utf8.h"

namespace zarnu_common::debug {
namespace {

bool printable(char32_t c) {
  if (c < 0x20 || c == 0x7f) return false;
  if (c >= 0x80 && c < 0xa0) return false;       // C1 controls
  if (c == 0xad) return false;                   // soft hyphen
  if (c >= 0x200b && c <= 0x200f) return false;  // zero-width and direction marks
  if (c == 0x2028 || c == 0x2029) return false;  // line and paragraph separators
  if (c >= 0x202a && c <= 0x202e) return false;  // bidirectional embeddings
  if (c >= 0x2060 && c <= 0x206f) return false;  // invisible operators
  if (c == 0xfeff) return false;                 // byte-order mark
  if (c >= 0xd800 && c <= 0xdfff) return false;
  if (c >= 0xe000 && c <= 0xf8ff) return false;  // private use
  // The mask ignores the lowest bit and the plane: 0x1ffff & 0xfffe is 0xfffe, so the last two
  // code points of each plane are refused.
  if ((c & 0xfffe) == 0xfffe) return false;      // noncharacters
  return c <= 0x10ffff;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto decoded = utf8::decode(text, i);
    if (!decoded) {
      out += fmt::format("\\u{{{:x}}}", 0xfffd);
      ++i;
      continue;
    }
    const auto [c, len] = *decoded;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (printable(c)) {
          out.append(text.substr(i, len));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace zarnu_common::debug
