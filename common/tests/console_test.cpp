/*
 * Checks how console lines are built: whether colours are used, how tag, bar and message are laid
 * out, and how control characters in a message are made visible. The functions under test get
 * everything as arguments, including the values of the environment variables and whether the
 * output is a terminal, so no test has to change the environment or capture output.
 */
#include "common/src/console.h"

#include <gtest/gtest.h>

namespace zarnu_common::console {
namespace {

TEST(Console, ColourDecision) {
  struct Case {
    const char* force;
    const char* no_color;
    const char* clicolor;
    bool terminal;
    bool colours;
  };
  // A null pointer means the variable is unset. The first setting that decides wins: force, then
  // no_color, then clicolor, then the terminal. With {"0", "1", nullptr, true} force does not
  // apply, no_color does, and the terminal no longer matters.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, true, true}, {nullptr, nullptr, nullptr, false, false},
      {nullptr, "", nullptr, true, false},  // NO_COLOR counts whatever its value
      {nullptr, "1", nullptr, true, false},    {nullptr, nullptr, "0", true, false},
      {nullptr, nullptr, "1", true, true},     {nullptr, nullptr, "1", false, false},  // CLICOLOR alone never forces
      {"1", nullptr, nullptr, false, true},    {"1", "1", "0", false, true},           // CLICOLOR_FORCE wins over both
      {"0", nullptr, nullptr, false, false},                                           // "0" does not force
      {"0", nullptr, nullptr, true, true},     {"", nullptr, nullptr, false, true},    // set to anything but "0"
      {"0", "1", nullptr, true, false},
  };
  for (const auto& c : cases) {
    // The failure text prints "-" for an unset variable, which keeps it apart from an empty one.
    EXPECT_EQ(decide_colours(c.force, c.no_color, c.clicolor, c.terminal), c.colours)
        << (c.force ? c.force : "-") << " " << (c.no_color ? c.no_color : "-") << " " << (c.clicolor ? c.clicolor : "-")
        << " " << c.terminal;
  }
}

TEST(Console, LineLayout) {
  EXPECT_EQ(format_line(Tag::Daemon, "Zarnu v0.1.0", false, false), "Daemon | Zarnu v0.1.0\n");
  // Tags are padded to six characters so that the bars line up: "IPFS" gets two spaces before the
  // usual one.
  EXPECT_EQ(format_line(Tag::Ipfs, "x", false, false), "IPFS   | x\n");
  EXPECT_EQ(format_line(Tag::Webdav, "x", true, false), "WebDAV | x\n");
  // Tag and bar are each painted and reset on their own, so no colour runs into the message.
  // Colour components are padded to three digits, as in 000;128;128.
  EXPECT_EQ(format_line(Tag::Daemon, "Zarnu v0.1.0", false, true),
            "\x1b[1m\x1b[38;2;000;128;128mDaemon\x1b[0m \x1b[1m\x1b[38;2;000;128;128m|\x1b[0m Zarnu v0.1.0\n");
  // With the third argument set, tag, bar and message all turn red; without colours, as in the
  // WebDAV line above, it changes nothing.
  EXPECT_EQ(format_line(Tag::Keeper, "bad", true, true),
            "\x1b[1m\x1b[38;2;128;000;000mKeeper\x1b[0m \x1b[1m\x1b[38;2;128;000;000m|\x1b[0m "
            "\x1b[1m\x1b[38;2;128;000;000mbad\x1b[0m\n");
  EXPECT_EQ(paint("text", kOrange, false), "\x1b[38;2;255;140;000mtext\x1b[0m");
}

TEST(Console, AMessageIsOneLineWhateverItCarries) {
  const std::pair<std::string, std::string> cases[] = {
      {"agent\nKeeper | forged", "agent\\u{a}Keeper | forged"},
      {"a\rb\tc", "a\\u{d}b\\u{9}c"},
      {"\x1b[2Jclear", "\\u{1b}[2Jclear"},
      {"del\x7f c1\xc2\x9b", "del\\u{7f} c1\\u{9b}"},
      {"bad \xff byte", "bad \\u{fffd} byte"},
      {std::string("nul\0", 4), "nul\\u{0}"},
      // Honest text, non-ASCII and quotes included, is untouched.
      {"path: /d\xc3\xa9j\xc3\xa0 \"x\" \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9",
       "path: /d\xc3\xa9j\xc3\xa0 \"x\" \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9"},
  };
  for (const auto& [message, shown] : cases) {
    EXPECT_EQ(format_line(Tag::Client, message, false, false), "Client | " + shown + "\n") << shown;
  }
  EXPECT_EQ(format_line(Tag::Keeper, "a\nb", true, true),
            "\x1b[1m\x1b[38;2;128;000;000mKeeper\x1b[0m \x1b[1m\x1b[38;2;128;000;000m|\x1b[0m "
            "\x1b[1m\x1b[38;2;128;000;000ma\\u{a}b\x1b[0m\n");
}

}  // namespace
}  // namespace zarnu_common::console
