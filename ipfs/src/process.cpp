#include "ipfs/src/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace zarnu_ipfs::process {

using zarnu_common::Err;
using zarnu_common::FileDescriptor;

namespace {

// RAII over the two posix_spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

zarnu_common::Result<Child, int> spawn(const std::string& program, const std::vector<std::string>& arguments,
                                       Streams output) {
  SpawnSetup setup;
  FileDescriptor out_read, out_write, err_read, err_write;
  if (output == Streams::Pipe) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return Err(errno);
    out_read = FileDescriptor(out[0]);
    out_write = FileDescriptor(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return Err(errno);
    err_read = FileDescriptor(err[0]);
    err_write = FileDescriptor(err[1]);
    posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
  }
  // The daemon's sockets (its JSON-RPC port among them) must not live on
  // in a node that outlives the daemon.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // The daemon ignores SIGPIPE; its children start with every signal at
  // its default and none blocked.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int failure = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (failure != 0) return Err(failure);
  Child child;
  child.pid = pid;
  // Called through syscall(): this C library's header declares them
  // without C linkage.
  child.pidfd = FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!child.pidfd) {
    // Without its handle the child could be neither watched nor stopped.
    const int error = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Err(error);
  }
  child.out = std::move(out_read);
  child.err = std::move(err_read);
  return child;
}

bool exited(const Child& child) {
  if (!child.pidfd) return false;
  pollfd p{child.pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

zarnu_common::Status<int> kill(const Child& child) {
  if (::syscall(SYS_pidfd_send_signal, child.pidfd.get(), SIGKILL, nullptr, 0) != 0) return Err(errno);
  return zarnu_common::Unit{};
}

zarnu_common::Result<int, int> wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Err(errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -WTERMSIG(status);
}

}  // namespace zarnu_ipfs::process
