#include "common/src/console.h"

#include <fmt/color.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/src/file_descriptor.h"
#include "common/src/utf8.h"

namespace zarnu_common::console {
namespace {

std::mutex& line_lock() {
  static std::mutex lock;
  return lock;
}

Rgb tag_colour(Tag tag) {
  switch (tag) {
    case Tag::Daemon: return {0, 128, 128};
    case Tag::Ipfs: return {128, 128, 128};
    case Tag::Client: return {128, 0, 128};
    case Tag::Webdav: return {128, 128, 0};
    case Tag::Keeper: return {0, 128, 0};
  }
  return {0, 0, 0};
}

// A message as one line: many carry text a peer, a node or a file chose
// (agent versions, addresses, paths), and a line break or a terminal
// control sequence in it would forge lines or take over the terminal.
// Control characters show as \u{hex}, bytes that are not UTF-8 as
// \u{fffd}; everything else stays as it is.
std::string one_line(std::string_view message) {
  std::string out;
  std::size_t i = 0;
  while (i < message.size()) {
    const auto decoded = utf8::decode(message, i);
    if (!decoded) {
      out += "\\u{fffd}";
      ++i;
      continue;
    }
    const auto [c, len] = *decoded;
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(message.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string_view tag_name(Tag tag) {
  switch (tag) {
    case Tag::Daemon: return "Daemon";
    case Tag::Ipfs: return "IPFS";
    case Tag::Client: return "Client";
    case Tag::Webdav: return "WebDAV";
    case Tag::Keeper: return "Keeper";
  }
  return "";
}

bool decide_colours(const char* clicolor_force, const char* no_color, const char* clicolor, bool is_terminal) {
  if (clicolor_force != nullptr && std::strcmp(clicolor_force, "0") != 0) return true;
  if (no_color != nullptr) return false;
  if (clicolor != nullptr && std::strcmp(clicolor, "0") == 0) return false;
  return is_terminal;
}

bool colours_enabled() {
  static const bool enabled = decide_colours(std::getenv("CLICOLOR_FORCE"), std::getenv("NO_COLOR"),
                                             std::getenv("CLICOLOR"), ::isatty(STDOUT_FILENO) == 1);
  return enabled;
}

std::string paint(std::string_view text, Rgb colour, bool bold) {
  auto style = fmt::fg(fmt::rgb(colour.r, colour.g, colour.b));
  if (bold) style |= fmt::emphasis::bold;
  return fmt::format(style, "{}", text);
}

std::string format_line(Tag tag, std::string_view text, bool alarm, bool colours) {
  const std::string message = one_line(text);
  auto padded = fmt::format("{:<6}", tag_name(tag));
  if (!colours) return fmt::format("{} | {}\n", padded, message);
  const Rgb colour = alarm ? kDarkRed : tag_colour(tag);
  std::string line = paint(padded, colour, true);
  line += ' ';
  line += paint("|", colour, true);
  line += ' ';
  line += alarm ? paint(message, colour, true) : std::string(message);
  line += '\n';
  return line;
}

void write_raw(std::string_view text) {
  std::lock_guard guard(line_lock());
  // Nowhere is left to report a broken standard output.
  (void)write_all(STDOUT_FILENO, text);
}

void log(Tag tag, std::string_view message) { write_raw(format_line(tag, message, false, colours_enabled())); }

void alarm(Tag tag, std::string_view message) { write_raw(format_line(tag, message, true, colours_enabled())); }

}  // namespace zarnu_common::console
