#include "common/src/file_descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace zarnu_common {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Status<int> FileDescriptor::close() {
  // Linux releases the descriptor even when close fails: it is never
  // closed a second time.
  if (::close(release()) != 0) return Err(errno);
  return Unit{};
}

}  // namespace zarnu_common
