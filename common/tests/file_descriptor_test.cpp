#include "common/src/file_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace
}  // namespace zarnu_common
