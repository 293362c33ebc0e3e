// test_guard PROGRAM [ARGUMENTS...]: runs one test program so that
// everything it starts ends with it.
//
// CTest runs every test of ours through this program. A test starts nodes,
// relays, daemons and peers, and a daemon starts its own node, which by
// design outlives the daemon. When a test ends before it stops them (a
// failed assertion that returns early is handled by the test itself, but an
// abort, a crash or a kill is not), they would live on, keep their ports,
// and hold CTest's output pipe, so that CTest waits for them until its time
// limit. Here:
//
// - The guard is a child subreaper: whatever the test starts, at any depth,
//   becomes the guard's child when its own parent ends, and so stays in
//   reach. Once the test program has ended, the guard kills every process
//   left below it, then removes the network namespaces that the test named
//   after its process ("zarnu-<pid>-<label>") and the temporary folders
//   named after it ("zarnu-test-<pid>-...", in TMPDIR or /tmp). It names
//   every process and namespace it had to end in the test's output, last:
//   a passing test that leaves them is a fixture that forgets to stop what
//   it started. Under CI=true such a test fails.
// - All of that happens before the guard reaps the test program: until
//   then, the test's id, and the process group it leads, cannot pass to
//   another process, so the guard cannot kill or clean up for a stranger.
// - The test's standard output and error reach CTest through the guard: no
//   process of the test holds CTest's own pipe.
// - Should the guard itself be killed (CTest, past its limit, kills the
//   guard and every process below it), the test program dies with it (a
//   parent-death signal), and a watcher outside that tree takes down what
//   is left of the test's process group and removes its namespaces and
//   folders.
// - The guard ends as the test program did: with its exit status, or by
//   the same signal, so CTest reports the case as it would have.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/ci.h"
#include "tests/support/proc_stat.h"

namespace {

using zarnu::testing::all_processes;
using zarnu::testing::read_proc_stat;
using zarnu::testing::running_in_ci;

constexpr std::string_view kNetnsDir = "/run/netns";
constexpr std::string_view kNetnsPrefix = "zarnu-";

// The signals that end a guard in an orderly way: it ends the test first.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// What the guard tells its watcher once it has cleaned up itself.
constexpr char kDone = 'd';

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "test_guard: %s: %s\n", what, std::strerror(errno));
  std::exit(125);
}

// The names in the folder `path`, read with readdir: a std::filesystem
// iterator could throw from the cleanup when the folder changes meanwhile.
std::vector<std::string> names_in(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// The processes whose parent is `parent`, zombies included.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const pid_t pid : all_processes()) {
    const auto stat = read_proc_stat(pid);
    if (stat && stat->parent == parent) children.push_back(pid);
  }
  return children;
}

// Whether `pid` has a SIGKILL on its way: killed, it has not quite ended.
bool kill_pending(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[4096];
  for (ssize_t n = 0; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  constexpr unsigned long long kKill = 1ULL << (SIGKILL - 1);
  for (const char* field : {"\nSigPnd:", "\nShdPnd:"}) {
    const auto at = text.find(field);
    if (at != std::string::npos && (std::strtoull(text.c_str() + at + std::strlen(field), nullptr, 16) & kKill) != 0) {
      return true;
    }
  }
  return false;
}

// The processes below the guard, at any depth, that still run. Zombies
// have ended already, and a process that is exiting or has been killed
// (such as what the test killed just before it ended) is about to: neither
// was left running.
std::vector<pid_t> running_below() {
  std::map<pid_t, pid_t> parents;
  std::set<pid_t> ending;
  for (const pid_t pid : all_processes()) {
    const auto stat = read_proc_stat(pid);
    if (!stat) continue;
    parents[pid] = stat->parent;
    if (stat->state == 'Z' || stat->state == 'X' || (stat->flags & zarnu::testing::kProcessExiting) != 0) {
      ending.insert(pid);
    }
  }
  const pid_t guard = ::getpid();
  std::vector<pid_t> below;
  for (const auto& [pid, parent] : parents) {
    if (ending.contains(pid)) continue;
    // A parent's id is smaller than its child's only until ids wrap: the
    // walk counts its steps instead of trusting the order.
    pid_t up = parent;
    for (std::size_t steps = 0; up > 1 && up != guard && steps < parents.size(); ++steps) {
      const auto next = parents.find(up);
      up = next == parents.end() ? 0 : next->second;
    }
    if (up == guard && !kill_pending(pid)) below.push_back(pid);
  }
  return below;
}

// How the output names process `pid`: its id and command line.
std::string describe(pid_t pid) {
  std::string command;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && command.size() < 2048) {
      command.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  while (!command.empty() && command.back() == '\0') command.pop_back();
  std::replace(command.begin(), command.end(), '\0', ' ');
  return "process " + std::to_string(pid) + (command.empty() ? "" : " (" + command + ")");
}

// Removes the namespaces named after `test` ("zarnu-<pid>-..."), as
// `ip netns del` does: the bind mount is detached, then its file goes.
// Those of other tests stay, whether their process runs or not: a test of
// the namespace support makes such names on purpose, and sweeps them.
// Returns what it removed, named for the output.
std::vector<std::string> remove_namespaces(pid_t test) {
  std::vector<std::string> removed;
  const std::string prefix = std::string(kNetnsPrefix) + std::to_string(test) + "-";
  for (const std::string& name : names_in(std::string(kNetnsDir))) {
    if (!name.starts_with(prefix)) continue;
    const std::string path = std::string(kNetnsDir) + "/" + name;
    ::umount2(path.c_str(), MNT_DETACH);
    ::unlink(path.c_str());
    removed.push_back("network namespace " + name);
  }
  return removed;
}

// Removes the temporary folders that the test named after its process and
// could not remove itself.
void remove_temporary_folders(pid_t test) {
  const std::string prefix = "zarnu-test-" + std::to_string(test) + "-";
  const char* configured = std::getenv("TMPDIR");
  const std::string folder = configured != nullptr && *configured != '\0' ? configured : "/tmp";
  for (const std::string& name : names_in(folder)) {
    std::error_code ignored;
    if (name.starts_with(prefix)) std::filesystem::remove_all(folder + "/" + name, ignored);
  }
}

// The test program's wait status once it has ended, left unreaped.
std::optional<int> test_ended(pid_t test) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(test), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != test) {
    return std::nullopt;
  }
  if (info.si_code == CLD_EXITED) return info.si_status << 8;
  return info.si_status & 0x7f;
}

// Kills every process below the guard: the children it has now, then those
// that the deaths hand over to it, until only the test program is left, as
// a zombie. The test's process group goes first, in one stroke, so that
// few get the time to start more. Every process that still ran is named
// first, in the order found, for the output. The test program is left
// unreaped: its id, which names the group, its namespaces and its folders,
// cannot pass to another process before the cleanup that uses it is done.
std::vector<std::string> end_all_below(pid_t test) {
  std::vector<std::string> ended;
  std::set<pid_t> named;
  const auto name_running = [&] {
    for (const pid_t pid : running_below()) {
      if (named.insert(pid).second) ended.push_back(describe(pid));
    }
  };
  name_running();
  ::kill(-test, SIGKILL);
  for (;;) {
    // What started meanwhile, before the kill reached its parent.
    name_running();
    bool others = false;
    for (const pid_t child : children_of(::getpid())) {
      if (child == test) continue;
      others = true;
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, WNOHANG);
    }
    if (!others && test_ended(test)) return ended;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Copies what there is to read from `from` to `to`; false at its end (or,
// for a descriptor that does not block, once nothing more is there).
bool relay(int from, int to) {
  char buffer[16384];
  const ssize_t n = ::read(from, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR;
  if (n == 0) return false;
  for (ssize_t written = 0; written < n;) {
    const ssize_t w = ::write(to, buffer + written, static_cast<std::size_t>(n - written));
    if (w < 0 && errno == EINTR) continue;
    // A reader that went away loses the rest; the test still runs out.
    if (w <= 0) return true;
    written += w;
  }
  return true;
}

// The watcher's part: it learns the test's id from `orders`, then waits
// until either the guard says it is done (nothing to do) or the guard is
// gone without saying so.
[[noreturn]] void watch(int guard, int orders) {
  pid_t test = 0;
  for (std::size_t got = 0; got < sizeof test;) {
    const ssize_t n = ::read(orders, reinterpret_cast<char*>(&test) + got, sizeof test - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(0);
    got += static_cast<std::size_t>(n);
  }
  pollfd fds[2] = {{guard, POLLIN, 0}, {orders, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  char said = 0;
  if (::read(orders, &said, 1) == 1 && said == kDone) ::_exit(0);
  ::kill(-test, SIGKILL);
  remove_namespaces(test);
  remove_temporary_folders(test);
  ::_exit(0);
}

// Starts the watcher, outside the tree of processes below the guard (so
// that what kills that tree spares it): an intermediate child starts it and
// ends, and the guard is no subreaper yet, so the watcher goes to one
// further up. It watches the guard through a process descriptor. Returns
// the end of the pipe through which the guard gives it orders.
int start_watcher() {
  int orders[2];
  if (::pipe2(orders, O_CLOEXEC) != 0) fail("pipe");
  const pid_t guard = ::getpid();
  const pid_t intermediate = ::fork();
  if (intermediate < 0) fail("fork");
  if (intermediate == 0) {
    // The guard waits for this process: its id is still the guard's.
    const int guard_fd = static_cast<int>(::syscall(SYS_pidfd_open, guard, 0));
    if (guard_fd < 0 || ::fork() != 0) ::_exit(0);
    ::prctl(PR_SET_NAME, "guard-watcher");
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    // Nothing else of the guard's stays open here.
    const unsigned low = static_cast<unsigned>(std::min(guard_fd, orders[0]));
    const unsigned high = static_cast<unsigned>(std::max(guard_fd, orders[0]));
    ::close_range(3, low - 1, 0);
    ::close_range(low + 1, high - 1, 0);
    ::close_range(high + 1, ~0U, 0);
    watch(guard_fd, orders[0]);
  }
  while (::waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
  }
  ::close(orders[0]);
  return orders[1];
}

[[noreturn]] void end_by_signal(int signal) {
  // The test program has written its own core where one was due.
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  std::exit(128 + signal);
}

// Reaps the orphans that have ended, but not the test program (see
// end_all_below).
void reap_orphans(pid_t test) {
  for (const pid_t child : children_of(::getpid())) {
    if (child != test) ::waitpid(child, nullptr, WNOHANG);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: test_guard PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  const int watcher = start_watcher();
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail("child subreaper");

  // Signals come through a descriptor, and the test program starts with
  // them as they were.
  sigset_t handled, blocked, before;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  for (const int s : kEndSignals) sigaddset(&handled, s);
  // A reader that went away (CTest's, the watcher) fails a write instead
  // of ending the guard.
  blocked = handled;
  sigaddset(&blocked, SIGPIPE);
  if (::sigprocmask(SIG_BLOCK, &blocked, &before) != 0) fail("signal mask");
  const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) fail("signalfd");

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) fail("pipe");
  const pid_t guard = ::getpid();
  const pid_t test = ::fork();
  if (test < 0) fail("fork");
  if (test == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != guard) ::_exit(125);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "test_guard: cannot run %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(127);
  }
  // Both sides set the group, so that it exists before either goes on.
  ::setpgid(test, test);
  ::close(out[1]);
  ::close(err[1]);
  (void)::write(watcher, &test, sizeof test);

  std::optional<int> status;
  std::optional<int> ended_by;
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {signals, POLLIN, 0}};
  const int targets[2] = {STDOUT_FILENO, STDERR_FILENO};
  while (!status && !ended_by) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0 && !relay(fds[i].fd, targets[i])) fds[i].fd = -1;
    }
    if (fds[2].revents == 0) continue;
    signalfd_siginfo info;
    while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo != SIGCHLD) ended_by = static_cast<int>(info.ssi_signo);
    }
    reap_orphans(test);
    status = test_ended(test);
  }

  std::vector<std::string> left = end_all_below(test);
  // Every writer is gone: what the test wrote last is still in the pipes.
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0) continue;
    ::fcntl(fds[i].fd, F_SETFL, O_NONBLOCK);
    while (relay(fds[i].fd, targets[i])) {
    }
  }
  for (std::string& name : remove_namespaces(test)) left.push_back(std::move(name));
  remove_temporary_folders(test);
  (void)::write(watcher, &kDone, 1);
  // Only now may the test's id go to another process.
  if (!status) status = test_ended(test);
  while (::waitpid(test, nullptr, 0) < 0 && errno == EINTR) {
  }

  for (const std::string& what : left) std::fprintf(stderr, "test_guard: ended %s\n", what.c_str());
  if (ended_by) end_by_signal(*ended_by);
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && !left.empty() && running_in_ci()) {
    std::string list;
    for (const std::string& what : left) list += (list.empty() ? "" : ", ") + what;
    std::fprintf(stderr, "test_guard: the test passed but left running: %s\n", list.c_str());
    return 1;
  }
  if (WIFEXITED(*status)) return WEXITSTATUS(*status);
  end_by_signal(WTERMSIG(*status));
}
