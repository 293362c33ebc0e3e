// A test program that ends as it is told, for the test guard's table of
// cases: `guarded_case MODE RECORD`. It first starts a process that would
// outlive it (in a session of its own and orphaned, as a daemon's node is,
// so that only the guard can still reach it) and lists it in the file
// RECORD ("process <pid> <start>"), then, by MODE:
//
//   fail   exits 1
//   segv   dies of SIGSEGV
//   leave  exits 0, also leaving a network namespace named after itself
//          where the machine allows one ("namespace <name>" in RECORD)
//   last   writes a last line, without its newline, to each output and
//          exits 1 at once
//   hang   waits until it is killed
//
// Not a case of the suite: the guard's test runs it as CTest runs a test.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/support/proc_stat.h"

namespace {

// Starts the process that outlives the case and returns its id.
pid_t start_leftover() {
  int ids[2];
  if (::pipe(ids) != 0) std::exit(3);
  const pid_t intermediate = ::fork();
  if (intermediate < 0) std::exit(3);
  if (intermediate == 0) {
    const pid_t leftover = ::fork();
    if (leftover == 0) {
      ::setsid();
      ::close(ids[0]);
      ::close(ids[1]);
      // It keeps the case's outputs open, as a forgotten node does.
      for (;;) ::pause();
    }
    (void)::write(ids[1], &leftover, sizeof leftover);
    ::_exit(0);
  }
  ::close(ids[1]);
  pid_t leftover = -1;
  if (::read(ids[0], &leftover, sizeof leftover) != static_cast<ssize_t>(sizeof leftover)) std::exit(3);
  ::close(ids[0]);
  return leftover;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: guarded_case fail|segv|leave|last|hang RECORD\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  const pid_t leftover = start_leftover();
  const auto stat = zarnu::testing::read_proc_stat(leftover);
  if (!stat) return 3;
  std::ofstream record(argv[2]);
  record << "process " << leftover << " " << stat->start << "\n";

  if (mode == "fail") {
    record.close();
    ::_exit(1);
  }
  if (mode == "segv") {
    record.close();
    // The default action, not AddressSanitizer's handler, which would
    // report the signal and abort instead.
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  if (mode == "leave") {
    const std::string name = "zarnu-" + std::to_string(::getpid()) + "-left";
    if (std::system(("ip netns add " + name + " 2>/dev/null").c_str()) == 0 &&
        std::filesystem::exists("/run/netns/" + name)) {
      record << "namespace " << name << "\n";
    }
    record.close();
    ::_exit(0);
  }
  if (mode == "last") {
    record.close();
    (void)::write(STDOUT_FILENO, "last words on stdout", 20);
    (void)::write(STDERR_FILENO, "last words on stderr", 20);
    ::_exit(1);
  }
  if (mode == "hang") {
    record.close();
    for (;;) ::pause();
  }
  return 2;
}
