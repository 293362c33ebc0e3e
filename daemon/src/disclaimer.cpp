#include "daemon/src/disclaimer.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/src/console.h"
#include "common/src/utf8.h"

namespace zarnu {
namespace {

namespace console = zarnu_common::console;

constexpr std::string_view kText =
    "This is an alpha release of Zarnu. It is not a final product and is intended for testing and evaluation "
    "purposes only.\n"
    "\n"
    "Please be aware of the following:\n"
    "- Limited Functionality: This version may have incomplete features and may contain bugs.\n"
    "- No Warranty: It is provided \"as is\" with no guarantees of stability or future improvements.\n"
    "- Data Risks: Using this software may result in data loss or corruption; back up your important data.\n"
    "- Security: Be cautious with sensitive information; the software may have security vulnerabilities.\n"
    "- Version Incompatibility: Future alpha releases will not be backward compatible and thus will result in "
    "data loss.\n"
    "- Feedback: Help us by reporting issues and providing feedback via Discord "
    "https://github.com/zarnu/zarnu/issues.\n"
    "\n"
    "By using Zarnu, you agree to these terms. If you disagree, do not use the software.\n";

// White space in the Unicode sense (the White_Space property).
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Reads one line byte by byte, so that nothing after the line feed is taken
// from standard input. False on a read error.
bool read_line(std::string& line) {
  char c;
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    line += c;
    if (c == '\n') return true;
  }
}

}  // namespace

std::string_view disclaimer_text() { return kText; }

bool accepts(std::string_view answer) {
  // Text that is not UTF-8 is not a line of text: a refusal.
  if (!zarnu_common::utf8::valid(answer)) return false;
  std::size_t begin = 0;
  while (begin < answer.size()) {
    auto [c, len] = *zarnu_common::utf8::decode(answer, begin);
    if (!is_space(c)) break;
    begin += len;
  }
  std::size_t end = answer.size();
  while (end > begin) {
    // Step back to the first byte of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(answer[start]) & 0xc0) == 0x80) --start;
    auto [c, len] = *zarnu_common::utf8::decode(answer, start);
    if (!is_space(c)) break;
    end = start;
  }
  // Only ASCII letters lower-case to "y", "e" and "s", so ASCII folding
  // decides the comparison exactly as full Unicode folding would.
  std::string word(answer.substr(begin, end - begin));
  for (auto& ch : word) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return word == "y" || word == "yes";
}

bool disclaimer() {
  std::string text;
  if (console::colours_enabled()) {
    text = console::paint(kText, console::kOrange, false);
  } else {
    text = kText;
  }
  text += "\nI accept [y/N]: ";
  console::write_raw(text);
  std::string line;
  if (!read_line(line)) return false;
  if (!accepts(line)) return false;
  console::write_raw("\n");
  return true;
}

}  // namespace zarnu
