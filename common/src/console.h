// Console log lines: "<tag padded to six> | <message>" on standard output.
//
// Every line is formatted in full and written with one system call under a
// process-wide lock, so that lines of concurrent tasks never mix. Colours
// are decided once, from the environment and whether standard output is a
// terminal; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarnu_common::console {

struct Rgb {
  std::uint8_t r, g, b;
};

// The components that write console lines, each with its own colour.
enum class Tag { Daemon, Ipfs, Client, Webdav, Keeper };

inline constexpr Rgb kDarkRed{128, 0, 0};
inline constexpr Rgb kOrange{255, 140, 0};

// True when lines carry colour and bold codes: CLICOLOR_FORCE set to
// anything but "0" forces them; otherwise NO_COLOR (any value) turns them
// off; otherwise they follow whether standard output is a terminal, unless
// CLICOLOR is "0".
bool colours_enabled();

// The decision above for explicit inputs (what colours_enabled() computes).
bool decide_colours(const char* clicolor_force, const char* no_color, const char* clicolor, bool is_terminal);

// A normal line: tag and bar bold in the component's colour.
void log(Tag tag, std::string_view message);

// An alarm line: tag, bar and message all bold dark red.
void alarm(Tag tag, std::string_view message);

// The formatted line, without writing it (for tests and callers that need
// the bytes). Control characters in `message` are escaped: a message is
// always one line, whatever text it carries.
std::string format_line(Tag tag, std::string_view message, bool alarm, bool colours);

// Writes text to standard output as it is, whole, under the line lock.
void write_raw(std::string_view text);

// Text in a 24-bit colour, optionally bold, when colours are on.
std::string paint(std::string_view text, Rgb colour, bool bold);

std::string_view tag_name(Tag tag);

}  // namespace zarnu_common::console
