#include "common/src/read_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/temp_dir.h"

namespace zarnu_common {
namespace {

// The cap holds for a regular file, which tells its size, and for a pipe,
// which does not: a file at the cap reads whole, one byte more is refused
// and never handed out cut.
TEST(ReadFile, AFileOverTheCapIsRefusedNotTruncated) {
  struct Case {
    const char* name;
    bool pipe;
    std::size_t size;
    bool reads;
  };
  constexpr std::size_t kCap = 1000;
  const Case cases[] = {
      {"empty file", false, 0, true},
      {"file at the cap", false, kCap, true},
      {"file one byte over", false, kCap + 1, false},
      {"pipe at the cap", true, kCap, true},
      {"pipe one byte over", true, kCap + 1, false},
  };
  zarnu::testing::TempDir dir;
  for (const auto& c : cases) {
    const std::string content(c.size, 'x');
    std::string path = (dir.path() / "file").string();
    int ends[2] = {-1, -1};
    if (c.pipe) {
      // The content fits the pipe's buffer, so it is written up front.
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      ASSERT_EQ(::write(ends[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
      ::close(ends[1]);
      path = "/proc/self/fd/" + std::to_string(ends[0]);
    } else {
      dir.write("file", content);
    }
    auto text = read_file(path, kCap);
    if (c.pipe) ::close(ends[0]);
    if (c.reads) {
      ASSERT_TRUE(text.ok()) << c.name << ": " << text.error().text();
      EXPECT_EQ(*text, content) << c.name;
    } else {
      ASSERT_FALSE(text.ok()) << c.name;
      EXPECT_EQ(text.error().step, ReadFileError::Step::Read) << c.name;
      EXPECT_EQ(text.error().text(), "File too large (os error 27)") << c.name;
    }
  }
}

}  // namespace
}  // namespace zarnu_common
