#include "common/src/read_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "common/src/file_descriptor.h"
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
    FileDescriptor pipe_out;
    if (c.pipe) {
      // The content fits the pipe's buffer, so it is written up front.
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      pipe_out = FileDescriptor(ends[0]);
      FileDescriptor pipe_in(ends[1]);
      ASSERT_TRUE(write_all(pipe_in.get(), content).ok());
      ASSERT_TRUE(pipe_in.close().ok());  // the reader sees the end
      path = "/proc/self/fd/" + std::to_string(pipe_out.get());
    } else {
      dir.write("file", content);
    }
    auto text = read_file(path, kCap);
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
