// The one owner of an operating-system file descriptor in the daemon and its
// tools: closed when the owner ends, handed on by move, never copied. Beside
// it, the one way to write a buffer whole to a descriptor.
//
// A FileDescriptor belongs to one thread at a time, like the descriptor it
// holds; -1 stands for none.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "common/src/result.h"

namespace zarnu_common {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  // Takes `fd` over; a negative one (a failed open) holds nothing.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now, for a caller that must know whether the close succeeded
  // (the last write errors of a file may only show here). The descriptor is
  // gone either way. Failure: errno (EBADF when nothing is held).
  Status<int> close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd` at its offset, through interrupted and
// partial writes. It blocks while the descriptor does. Failure: errno; the
// bytes before the failure may have been written.
Status<int> write_all(int fd, std::string_view bytes);

// The same at `offset`, leaving the descriptor's own offset where it was
// (for a file that several writers or readers address by position).
Status<int> write_all_at(int fd, std::string_view bytes, std::uint64_t offset);

}  // namespace zarnu_common
