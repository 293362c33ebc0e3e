// Child processes of the daemon: spawning with chosen standard streams, a
// handle that can be signalled safely, and reaping.
//
// A handle refers to one process through a pidfd, so a signal never
// reaches another process that later got the same pid. Every child is
// reaped by a wait on the blocking pool, so none is left a zombie.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/src/result.h"

namespace zarnu_ipfs::process {

// A file descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Child {
  pid_t pid = -1;
  UniqueFd pidfd;
  // The read ends of the child's standard output and error, when piped.
  UniqueFd out, err;
};

enum class Streams { Inherit, Pipe };

// Spawns `program` with `arguments` (after argv[0]) in the working
// directory. Descriptors beyond the standard three are not passed on, and
// the child starts with default signal handling. Failure: errno.
zarnu_common::Result<Child, int> spawn(const std::string& program, const std::vector<std::string>& arguments,
                                       Streams output);

// True once the process has ended (whether reaped or not).
bool exited(const Child& child);

// SIGKILL through the pidfd; ESRCH when the process is gone. Failure: errno.
zarnu_common::Status<int> kill(const Child& child);

// Blocks until the child ends and reaps it: its exit status, -signal, or
// the errno of the wait.
zarnu_common::Result<int, int> wait(pid_t pid);

}  // namespace zarnu_ipfs::process
