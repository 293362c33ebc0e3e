#include "common/src/file_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace zarnu_common {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends of a pipe, closed at the end of a test unless a test did.
class FileDescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(ends_, O_CLOEXEC), 0); }
  void TearDown() override {
    for (int fd : ends_) {
      if (is_open(fd)) ::close(fd);
    }
  }
  int read_end() const { return ends_[0]; }
  int write_end() const { return ends_[1]; }

 private:
  int ends_[2] = {-1, -1};
};

TEST_F(FileDescriptorTest, AMovedFromOwnerClosesNothing) {
  {
    FileDescriptor last;
    {
      FileDescriptor first(read_end());
      FileDescriptor second(std::move(first));
      last = std::move(second);
    }
    EXPECT_TRUE(is_open(read_end()));
  }
  EXPECT_FALSE(is_open(read_end()));
}

TEST_F(FileDescriptorTest, MovingOntoAnOwnerClosesWhatItHeld) {
  FileDescriptor target(read_end());
  target = FileDescriptor(write_end());
  EXPECT_FALSE(is_open(read_end()));
  EXPECT_TRUE(is_open(write_end()));
  EXPECT_EQ(target.get(), write_end());
}

TEST_F(FileDescriptorTest, AnExplicitCloseIsTheOnlyOne) {
  {
    FileDescriptor owner(read_end());
    ASSERT_TRUE(owner.close().ok());
    EXPECT_FALSE(owner);
    // The number is taken again by the next open: the owner must leave it be.
    ASSERT_EQ(::dup2(write_end(), read_end()), read_end());
    auto again = owner.close();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), EBADF);
  }
  EXPECT_TRUE(is_open(read_end()));
}

// A signal that lands while the writer waits on a full pipe ends that
// write early: with nothing written (EINTR) or with part of it. Every
// piece the reader takes is followed by such a signal, and the bytes must
// still arrive whole and in order.
TEST_F(FileDescriptorTest, InterruptedAndPartialWritesGoOnWhereTheyStopped) {
  struct sigaction interrupt {};
  interrupt.sa_handler = [](int) {};  // no SA_RESTART: the write returns
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &previous), 0);
  std::string content(1 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  const pthread_t writer = ::pthread_self();
  std::string received;
  std::thread reader([&] {
    char piece[4096];
    for (;;) {
      const ssize_t n = ::read(read_end(), piece, sizeof piece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      received.append(piece, static_cast<std::size_t>(n));
      ::pthread_kill(writer, SIGUSR1);
    }
  });
  auto written = write_all(write_end(), content);
  ::close(write_end());
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(received == content) << received.size() << " bytes of " << content.size();
}

TEST(WriteAllAt, WritesAtThePositionAndLeavesTheOffset) {
  zarnu::testing::TempDir dir;
  const auto path = dir.path() / "file";
  FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  ASSERT_TRUE(write_all_at(file.get(), "abc", 0).ok());
  ASSERT_TRUE(write_all_at(file.get(), "XY", 5).ok());  // past the end: a hole of zeros
  ASSERT_TRUE(write_all_at(file.get(), "B", 1).ok());
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 0);
  char back[8] = {};
  ASSERT_EQ(::pread(file.get(), back, sizeof back, 0), 7);
  EXPECT_EQ(std::string(back, 7), std::string("aBc\0\0XY", 7));
}

// A refused write reports the system's reason, for the caller's message.
TEST_F(FileDescriptorTest, ARefusedWriteCarriesTheSystemsError) {
  struct Case {
    const char* name;
    bool positional;
    int fd;
    int error;
  };
  const Case cases[] = {
      {"the read end of a pipe", false, read_end(), EBADF},
      {"a closed descriptor", false, -1, EBADF},
      {"a position in a pipe", true, write_end(), ESPIPE},
  };
  for (const auto& c : cases) {
    auto written = c.positional ? write_all_at(c.fd, "x", 0) : write_all(c.fd, "x");
    ASSERT_FALSE(written.ok()) << c.name;
    EXPECT_EQ(written.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace zarnu_common
