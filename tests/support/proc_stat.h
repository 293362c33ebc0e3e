// Processes as /proc shows them, for the test support and the test guard.
// Every read copes with a process that ends while it is read: that process
// is simply not there.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace zarnu::testing {

// A process's parent, its start time (which tells it from a later process
// under the same id), its state letter ('Z' for a zombie) and the kernel's
// flags for it.
struct ProcStat {
  pid_t parent = 0;
  unsigned long long start = 0;
  char state = '?';
  unsigned long flags = 0;
};

// The flag of a process that has begun to exit.
constexpr unsigned long kProcessExiting = 0x4;

// What /proc/`pid`/stat says, or nothing when there is no such process.
std::optional<ProcStat> read_proc_stat(pid_t pid);

// The ids of the processes there are now.
std::vector<pid_t> all_processes();

}  // namespace zarnu::testing
