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

namespace {

// `write_some(data, size, done)` is one write(2) or pwrite(2) of the rest.
template <typename WriteSome>
Status<int> write_whole(std::string_view bytes, WriteSome write_some) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write_some(bytes.data() + done, bytes.size() - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(errno);
    }
    // Only an odd device takes nothing without saying why; asking again
    // would spin.
    if (n == 0) return Err(EIO);
    done += static_cast<std::size_t>(n);
  }
  return Unit{};
}

}  // namespace

Status<int> write_all(int fd, std::string_view bytes) {
  return write_whole(bytes, [fd](const char* data, std::size_t size, std::size_t) { return ::write(fd, data, size); });
}

Status<int> write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  return write_whole(bytes, [fd, offset](const char* data, std::size_t size, std::size_t done) {
    return ::pwrite(fd, data, size, static_cast<off_t>(offset + done));
  });
}

}  // namespace zarnu_common
