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

#include "common/src/file_descriptor.h"
#include "common/src/result.h"

namespace zarnu_ipfs::process {

struct Child {
  pid_t pid = -1;
  zarnu_common::FileDescriptor pidfd;
  // The read ends of the child's standard output and error, when piped.
  zarnu_common::FileDescriptor out, err;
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
