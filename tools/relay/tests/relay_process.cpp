/*
 * Spawns the relay with its standard output on a pipe, reads until the ready line and picks the
 * addresses out of the text. Only the constructor reads, so later output is not collected. A
 * positive pid_ means a child still to be reaped, by stop or else by the destructor.
 */
#include "tools/relay/tests/relay_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/support/build_paths.h"

extern char** environ;

namespace zarnu_relay::testing {

using Clock = std::chrono::steady_clock;

RelayProcess::RelayProcess(const std::vector<std::string>& args) {
  int pipe_fds[2];
  // The dup2 copy on standard output loses O_CLOEXEC, so it is the only pipe end the relay keeps.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<std::string> all = {zarnu_build::kRelayProgram};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A failed spawn leaves pid_ unspecified; -1 marks that there is no child.
  if (posix_spawn(&pid_, zarnu_build::kRelayProgram, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // With the parent's write end closed, read returns 0 once the relay exits, ending the wait
  // early.
  out_ = pipe_fds[0];
  if (pid_ < 0) return;

  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until && output_.find("Relay ready\n") == std::string::npos) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    auto n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) break;
    output_.append(buffer, static_cast<std::size_t>(n));
  }
  ready_ = output_.find("Relay ready\n") != std::string::npos;
  const std::string prefix = "Listening on ";
  for (std::size_t at = output_.find(prefix); at != std::string::npos; at = output_.find(prefix, at + 1)) {
    auto end = output_.find('\n', at);
    // Without a newline, end is npos and substr clamps the length to the text.
    auto address = libp2p::Multiaddr::parse(output_.substr(at + prefix.size(), end - at - prefix.size()));
    if (address) addresses_.push_back(std::move(*address));
  }
}

RelayProcess::~RelayProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) ::close(out_);
}

int RelayProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Cleared so that the destructor cannot kill a reused pid.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

}  // namespace zarnu_relay::testing
