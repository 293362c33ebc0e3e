/*
 * Feeds JSON texts and files to Config::parse and Config::load_file and checks the ports read or
 * the error reported, mostly as its full text. The parse tests work on strings in memory and
 * expect a line and column without a code. The ConfigFile tests put a file, a directory or nothing
 * at one path inside a scratch directory, which is made before each test and removed after it.
 * Their errors start with [E00100] when the file cannot be opened and [E00101] when reading or
 * parsing fails.
 */
#include "common/src/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zarnu_common::config {
namespace {

struct Case {
  const char* text;
  const char* error;  // nullptr: reads
};

TEST(Config, ReadsBothShapesAndSkipsUnknownKeys) {
  auto c = Config::parse(R"({"protocol":{"keeper_port":4001},"daemon":{"port":8080},"webdav":{"port":0}})");
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->protocol.keeper_port, 4001);
  EXPECT_EQ(c->daemon.port, 8080);
  EXPECT_EQ(c->webdav.port, 0);

  // The array form goes by position: protocol, daemon, webdav. An object may stand in for an inner
  // array, as the second element shows, and 65535 is the largest port a u16 holds.
  auto a = Config::parse(" [ [1], {\"port\": 2, \"x\": [1,{\"y\":null}]}, [65535] ]\n\t\r ");
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->protocol.keeper_port, 1);
  EXPECT_EQ(a->daemon.port, 2);
  EXPECT_EQ(a->webdav.port, 65535);

  auto extra = Config::parse(
      R"({"zz":true,"protocol":{"keeper_port":1,"other":"s"},"daemon":{"port":2},"webdav":{"port":3},"more":{}})");
  ASSERT_TRUE(extra.ok()) << extra.error().text();
}

TEST(Config, RefusesWithTheReadersTexts) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{}", "missing field `protocol` at line 1 column 2"},
      {R"({"protocol":{"keeper_port":1},"daemon":{},"webdav":{"port":3}})", "missing field `port` at line 1 column 41"},
      {R"({"protocol":{"keeper_port":1},"daemon":{"port":2},"daemon":{"port":2}})",
       "duplicate field `daemon` at line 1 column 59"},
      {"[[1],[2]]", "invalid length 2, expected struct Config with 3 elements at line 1 column 9"},
      {"[[1],[2],[3],[4]]", "trailing characters at line 1 column 14"},
      {"[[],[2],[3]]", "invalid length 0, expected struct ProtocolConfig with 1 element at line 1 column 3"},
      {R"([[1],["2"],[3]])", "invalid type: string \"2\", expected u16 at line 1 column 9"},
      {"[[1],[null],[3]]", "invalid type: null, expected u16 at line 1 column 10"},
      {"[[1],[1.5],[3]]", "invalid type: floating point `1.5`, expected u16 at line 1 column 9"},
      {"[[1],[65536],[3]]", "invalid value: integer `65536`, expected u16 at line 1 column 11"},
      {"[[1],[-1],[3]]", "invalid value: integer `-1`, expected u16 at line 1 column 8"},
      {"[[1],[true],[3]]", "invalid type: boolean `true`, expected u16 at line 1 column 10"},
      {"[[1],{\"port\":[]},[3]]", "invalid type: sequence, expected u16 at line 1 column 13"},
      {"5", "invalid type: integer `5`, expected struct Config at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct Config at line 1 column 3"},
      {"[[1],5,[3]]", "invalid type: integer `5`, expected struct DaemonConfig at line 1 column 6"},
      {"[[1],[2],[3]] x", "trailing characters at line 1 column 15"},
      {"\xEF\xBB\xBF[[1],[2],[3]]", "expected value at line 1 column 1"},
      {"{\"protocol\" 1}", "expected `:` at line 1 column 13"},
      {"{\"protocol\":[1] \"daemon\"}", "expected `,` or `}` at line 1 column 17"},
      {"{\"protocol\":[1],}", "trailing comma at line 1 column 17"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[[1],[2],[3]", "EOF while parsing a list at line 1 column 12"},
      {"{\"protocol\":[1]", "EOF while parsing an object at line 1 column 15"},
      {"{\"protoc", "EOF while parsing a string at line 1 column 8"},
      {"[[1],[01],[3]]", "invalid number at line 1 column 8"},
      {"{\"a\\q\":1}", "invalid escape at line 1 column 5"},
      {"{\"x\":1e999}", "number out of range at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto result = Config::parse(c.text);
    // This must come first: error() is meaningful only for a refused text, and the assertion ends
    // the test at the first text that reads.
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error().text(), c.error) << c.text;
  }
}

TEST(Config, NestingPastTheLimitIsRefused) {
  // The brackets are balanced, so depth is the only thing wrong with the arrays. The limit
  // therefore holds even inside the value of an unknown key.
  std::string deep = "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
  auto result = Config::parse(deep);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "recursion limit exceeded");

  // 127 nested arrays inside the top object stay within the limit.
  std::string ok =
      R"({"protocol":[1],"daemon":[2],"webdav":[3],"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // All three sections are present, so no missing field can hide the answer about depth.
  EXPECT_TRUE(Config::parse(ok).ok());
}

TEST(Config, InvalidUtf8InAStringIsRefused) {
  // The byte 0xff never occurs in UTF-8. It sits under an unknown key, which shows that a skipped
  // value is still checked.
  auto result = Config::parse("{\"x\":\"\xff\"}");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "invalid unicode code point");
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("zarnu-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Only names the file. Each test creates what it needs there, and the missing-file test relies
  // on nothing being there.
  std::string path() const { return (dir_ / "config").string(); }
  std::filesystem::path dir_;
};

TEST_F(ConfigFile, MissingFileIsAnIoError) {
  auto result = Config::load_file(path());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "[E00100] No such file or directory (os error 2)");
}

// Opening a directory for reading succeeds on Linux and the first read fails, hence the reading
// code [E00101] and not [E00100]. No byte was read, so no line and column follow.
TEST_F(ConfigFile, DirectoryFailsOnReadWithoutPosition) {
  std::filesystem::create_directory(path());
  auto result = Config::load_file(path());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "[E00101] Is a directory (os error 21)");
}

TEST_F(ConfigFile, UnreadableFileIsAnIoError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  // The temporary stream is closed at the end of this statement, so the content is written before
  // the mode drops to 0. TearDown can still delete the file, since that depends on the directory's
  // permissions.
  std::ofstream(path()) << "{}";
  ::chmod(path().c_str(), 0);
  auto result = Config::load_file(path());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "[E00100] Permission denied (os error 13)");
}

TEST(ConfigDevice, OneThatNeverEndsIsRefusedWhereReadingStopped) {
  auto result = Config::load_file("/dev/zero");
  ASSERT_FALSE(result.ok());
  // The column is 16 * 1024 * 1024 + 1 = 16777217, one past 16 MiB. Zero bytes hold no newline, so
  // the line stays 1.
  EXPECT_EQ(result.error().text(), "[E00101] File too large (os error 27) at line 1 column 16777217");
}

TEST_F(ConfigFile, GarbageOfTenMegabytesIsRefusedCleanly) {
  // Ten MiB stays below the size at which the endless device is refused, so the content has to be
  // what fails.
  std::string garbage(10 * 1024 * 1024, '\0');
  std::uint32_t x = 12345;
  for (auto& c : garbage) {
    // A fixed seed and wrapping 32-bit arithmetic give the same bytes on every run. The top byte
    // is taken because the low bits of such a generator repeat after short periods.
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  garbage[0] = '{';  // get past the first byte into the parser proper
  std::ofstream(path(), std::ios::binary) << garbage;
  auto result = Config::load_file(path());
  ASSERT_FALSE(result.ok());
  // rfind with position 0 tests for a prefix. The rest of the message depends on where the garbage
  // first breaks the grammar.
  EXPECT_EQ(result.error().text().rfind("[E00101] ", 0), 0u);
}

}  // namespace
}  // namespace zarnu_common::config
