/*
 * Parses and formats IPv4 and IPv6 addresses, parses bounded decimal integers, and finds the first
 * malformed sequence in UTF-8 bytes. Both address parsers drive a Cursor whose reads either
 * consume a whole item or leave the position alone, so one alternative can be tried after another.
 * They then insist that the cursor reached the end, since the reads themselves accept trailing
 * text. Parse failures come back as values; for the UTF-8 check an empty result means the bytes
 * are well formed.
 */
#include "libp2p/src/text_rules.h"

#include <cstdio>

namespace libp2p::detail {

namespace {

// A cursor over the text with all-or-nothing reads, like the parser the
// rules come from.
struct Cursor {
  // Only a view: the text must outlive the cursor.
  std::string_view s;
  std::size_t at = 0;

  bool done() const { return at == s.size(); }
  bool eat(char c) {
    if (at < s.size() && s[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  static int digit(char c, int radix) {
    int v = -1;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      v = c - 'A' + 10;
    // A letter beyond the radix also ends a number: 'g' maps to 16 and is rejected in radix 16.
    return v >= 0 && v < radix ? v : -1;
  }
  // 1..max_digits digits whose value fits in `limit`; rolled back on failure.
  std::optional<std::uint32_t> number(int radix, int max_digits, bool allow_zero_prefix, std::uint32_t limit) {
    const std::size_t start = at;
    const bool leading_zero = at < s.size() && s[at] == '0';
    std::uint32_t value = 0;
    int count = 0;
    while (at < s.size()) {
      const int d = digit(s[at], radix);
      if (d < 0) break;
      ++at;
      value = value * static_cast<std::uint32_t>(radix) + static_cast<std::uint32_t>(d);
      ++count;
      // Checked after each digit, so the value is at most `limit` before the next multiplication
      // and, with the limits used here, cannot wrap 32 bits. "256" fails against 255 on its third
      // digit, and a fifth hex digit fails even when all are zeros.
      if (value > limit || count > max_digits) {
        at = start;
        return std::nullopt;
      }
    }
    // In a dotted quad "0" passes but "01" does not; IPv6 groups allow the zero prefix, so "0001"
    // is 1.
    if (count == 0 || (!allow_zero_prefix && leading_zero && count > 1)) {
      at = start;
      return std::nullopt;
    }
    return value;
  }
  std::optional<std::array<std::uint8_t, 4>> ip4() {
    const std::size_t start = at;
    std::array<std::uint8_t, 4> out{};
    for (int i = 0; i < 4; ++i) {
      if (i > 0 && !eat('.')) {
        at = start;
        return std::nullopt;
      }
      auto n = number(10, 3, false, 255);
      if (!n) {
        at = start;
        return std::nullopt;
      }
      out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*n);
    }
    return out;
  }
  // Reads up to `limit` colon-separated groups into `groups`, an embedded
  // dotted quad allowed as the last two. Returns (count, ended in ip4).
  std::pair<std::size_t, bool> groups(std::uint16_t* groups, std::size_t limit) {
    for (std::size_t i = 0; i < limit; ++i) {
      if (i + 1 < limit) {
        const std::size_t save = at;
        if (i == 0 || eat(':')) {
          if (auto v4 = ip4()) {
            groups[i] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
            groups[i + 1] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
            return {i + 2, true};
          }
        }
        at = save;
      }
      // Saved before the colon, so that a separator with no group after it is given back. In
      // "1::2" the read stops after "1" with both colons unread, which is what parse_ip6 looks for
      // next.
      const std::size_t save = at;
      std::optional<std::uint32_t> g;
      if (i == 0 || eat(':')) g = number(16, 4, true, 0xffff);
      if (!g) {
        at = save;
        return {i, false};
      }
      groups[i] = static_cast<std::uint16_t>(*g);
    }
    return {limit, false};
  }
};

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parse_ip4(std::string_view text) {
  Cursor c{text};
  auto r = c.ip4();
  if (!r || !c.done()) return std::nullopt;
  return r;
}

std::optional<std::array<std::uint8_t, 16>> parse_ip6(std::string_view text) {
  Cursor c{text};
  std::uint16_t head[8] = {};
  auto [head_size, head_ip4] = c.groups(head, 8);
  if (head_size < 8) {
    // A dotted quad may only end the address, and "::" must follow.
    if (head_ip4 || !c.eat(':') || !c.eat(':')) return std::nullopt;
    std::uint16_t tail[7] = {};
    // The limit leaves out one group, so "::" stands for at least one zero group; with an empty
    // head it is 7, the size of `tail`.
    const auto [tail_size, tail_ip4] = c.groups(tail, 8 - (head_size + 1));
    (void)tail_ip4;
    // Right-aligns the tail; the gap keeps its initial zeros. For "1::2" the single tail group
    // lands in head[7].
    for (std::size_t i = 0; i < tail_size; ++i) head[8 - tail_size + i] = tail[i];
  }
  if (!c.done()) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(head[i] & 0xff);
  }
  return out;
}

// Reads four bytes unchecked; the caller must supply them.
std::string format_ip4(BytesView b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

std::string format_ip6(BytesView b) {
  std::uint16_t seg[8];
  for (std::size_t i = 0; i < 8; ++i) seg[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  bool mapped = seg[5] == 0xffff;
  for (std::size_t i = 0; i < 5; ++i) mapped = mapped && seg[i] == 0;
  if (mapped) return "::ffff:" + format_ip4(b.subspan(12));
  // The longest run of zero groups (the first of equal runs), if longer than one.
  std::size_t best_start = 0, best_len = 0, cur_start = 0, cur_len = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    if (seg[i] == 0) {
      if (cur_len == 0) cur_start = i;
      ++cur_len;
      // Strictly greater, so an equal later run does not replace the first.
      if (cur_len > best_len) {
        best_len = cur_len;
        best_start = cur_start;
      }
    } else {
      cur_len = 0;
    }
  }
  auto hex_groups = [&](std::size_t from, std::size_t to) {
    std::string out;
    char buf[8];
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) out.push_back(':');
      std::snprintf(buf, sizeof buf, "%x", seg[i]);
      out += buf;
    }
    return out;
  };
  // 1:0:0:2:0:0:0:3 becomes "1:0:0:2::3". Either side may be empty: all zeros give "::".
  if (best_len > 1) return hex_groups(0, best_start) + "::" + hex_groups(best_start + best_len, 8);
  return hex_groups(0, 8);
}

Result<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return Err(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') {
    // A leading plus is accepted when digits follow; a minus never is, not even in "-0".
    if (digits.size() == 1 || digits[0] == '-') return Err(std::string("invalid digit found in string"));
    digits.remove_prefix(1);
  }
  // Character by character: a bad digit, then an overflow, ends the read at
  // once, so "70000x" overflows before its "x" is seen.
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Err(std::string("invalid digit found in string"));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return Err(std::string("number too large to fit in target type"));
  }
  return value;
}

std::optional<std::string> utf8_error(BytesView b) {
  std::size_t i = 0;
  auto cont = [&](std::size_t at) { return at < b.size() && (b[at] & 0xc0) == 0x80; };
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    std::size_t width = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xc2 && c <= 0xdf)
      width = 2;
    else if (c >= 0xe0 && c <= 0xef)
      width = 3;
    else if (c >= 0xf0 && c <= 0xf4)
      width = 4;
    const std::string at = std::to_string(i);
    // Width stays 0 for a stray continuation byte (0x80 to 0xbf), for 0xc0 and 0xc1, and for
    // anything above 0xf4.
    if (width == 0) return "invalid utf-8 sequence of 1 bytes from index " + at;
    // The second byte's range depends on the first (no overlongs, no
    // surrogates, nothing past U+10FFFF).
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
    // Input ending inside a so far valid sequence is reported as incomplete, not invalid.
    if (i + 1 >= b.size()) return "incomplete utf-8 byte sequence from index " + at;
    if (b[i + 1] < lo || b[i + 1] > hi) return "invalid utf-8 sequence of 1 bytes from index " + at;
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= b.size()) return "incomplete utf-8 byte sequence from index " + at;
      // Counts the valid bytes before the bad one: e2 82 41 gives 2 bytes from index 0.
      if (!cont(i + k)) return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + at;
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace libp2p::detail
