/*
 * Starts child programs with pipes on their standard streams, and looks up which processes descend
 * from a given one. Both ways of running a child go through spawn: run_program feeds it one input,
 * collects all output and waits, while LineProcess keeps the pipes open for a dialogue line by
 * line until finish closes the input and reaps the child. A pid of -1 stands for no child
 * throughout. The process queries work on snapshots of /proc and pair each pid with its start
 * time, so that a reused pid is not taken for the earlier process.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/proc_stat.h"

extern char** environ;

namespace zarnu::testing {

namespace {

using zarnu_common::FileDescriptor;

// A child that ends must fail our writes, not kill the test.
void ignore_broken_pipes() {
  // The static makes this happen once, for the whole process; a write to a child that is gone then
  // returns EPIPE.
  static const bool ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
}

struct Spawned {
  pid_t pid = -1;
  FileDescriptor input;
  FileDescriptor output;
};

// Starts `argv` with pipes on its standard input and output (and standard
// error too when `with_errors`).
Spawned spawn(const std::vector<std::string>& argv, bool with_errors) {
  ignore_broken_pipes();
  Spawned child;
  if (argv.empty()) return child;
  std::string program = find_program(argv[0]);
  if (program.empty()) {
    ADD_FAILURE() << "no program " << argv[0];
    return child;
  }
  // posix_spawn takes non-const pointers, so raw points into these copies, which must stay
  // unchanged until the call returns.
  std::vector<std::string> copy = argv;
  std::vector<char*> raw;
  for (auto& a : copy) raw.push_back(a.data());
  raw.push_back(nullptr);

  int in[2], out[2];
  // Close-on-exec keeps these ends out of other children: one holding our write end would keep
  // this child from seeing its input end. The dup2 copies below do not carry the flag, so they
  // survive the exec.
  if (pipe2(in, O_CLOEXEC) != 0) return child;
  FileDescriptor child_in(in[0]), our_in(in[1]);
  if (pipe2(out, O_CLOEXEC) != 0) return child;
  // child_in and child_out close when this function returns. Were our copy of child_out left open,
  // reading the output would never reach its end.
  FileDescriptor our_out(out[0]), child_out(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
  if (with_errors) posix_spawn_file_actions_adddup2(&actions, child_out.get(), 2);
  pid_t pid = -1;
  // The error comes back as the return value, not in errno.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    return child;
  }
  child.pid = pid;
  child.input = std::move(our_in);
  child.output = std::move(our_out);
  return child;
}

// Gives the exit code, or -1 when a signal ended the child or the wait itself failed.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// A name with a slash is returned unchecked. Otherwise PATH goes first, then the usual system
// folders, which also serve when PATH is unset; empty entries are skipped, and an empty result
// means not found.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

ProgramResult run_program(const std::vector<std::string>& argv, const std::string& input) {
  ProgramResult result;
  Spawned child = spawn(argv, true);
  if (child.pid <= 0) {
    result.output = "cannot start " + (argv.empty() ? std::string() : argv[0]);
    return result;
  }
  (void)zarnu_common::write_all(child.input.get(), input);
  // Closing the input lets a child that reads to the end finish. The output is drained before the
  // wait, since a child blocked on a full pipe would never exit.
  child.input = FileDescriptor();
  char chunk[4096];
  for (;;) {
    ssize_t n = read(child.output.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(chunk, static_cast<std::size_t>(n));
  }
  result.status = wait_for(child.pid);
  return result;
}

LineProcess::LineProcess(const std::vector<std::string>& argv) {
  Spawned child = spawn(argv, false);
  pid_ = child.pid;
  input_ = std::move(child.input);
  output_ = std::move(child.output);
}

// The child held so far is ended first, and the source's pid becomes -1 so that its destructor
// does not reap the child moved here.
LineProcess& LineProcess::operator=(LineProcess&& other) noexcept {
  if (this != &other) {
    finish();
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

LineProcess::~LineProcess() { finish(); }

// Closing the input asks the child to end; past the grace it is killed. In that case done is still
// 0, so the result stays -1. A second call, such as the destructor's, finds no pid and also
// returns -1.
int LineProcess::finish(std::chrono::milliseconds grace) {
  input_ = FileDescriptor();
  int result = -1;
  if (pid_ > 0) {
    int status = 0;
    auto until = std::chrono::steady_clock::now() + grace;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == pid_ && WIFEXITED(status)) result = WEXITSTATUS(status);
    pid_ = -1;
  }
  output_ = FileDescriptor();
  return result;
}

bool LineProcess::send_line(const std::string& line) {
  return input_ && zarnu_common::write_all(input_.get(), line + "\n").ok();
}

std::optional<std::string> LineProcess::next_line(std::chrono::milliseconds timeout) {
  if (!output_) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines go out before any poll: after reading "a\nb", this call returns "a" and "b"
    // waits for its newline. An unfinished last line is never returned.
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd fd{output_.get(), POLLIN, 0};
    int ready = poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = read(output_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// A timeout or ended output gives nothing quietly, while a malformed line is consumed and also
// fails the test.
std::optional<nlohmann::json> LineProcess::next_json(std::chrono::milliseconds timeout) {
  auto line = next_line(timeout);
  if (!line) return std::nullopt;
  auto parsed = nlohmann::json::parse(*line, nullptr, false);
  if (parsed.is_discarded()) {
    ADD_FAILURE() << "not a JSON line: " << *line;
    return std::nullopt;
  }
  return parsed;
}

std::map<pid_t, unsigned long long> descendants(pid_t root) {
  std::map<pid_t, ProcStat> all;
  for (const pid_t pid : all_processes()) {
    if (auto stat = read_proc_stat(pid)) all[pid] = *stat;
  }
  std::map<pid_t, unsigned long long> below;
  // Repeats until a pass adds nothing, because the map runs in pid order and a child can have a
  // lower pid than its parent. With root 100, 300 under 100 and 200 under 300, the first pass adds
  // 300, the second 200, and the third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : all) {
      if ((info.parent == root || below.count(info.parent) != 0) && below.count(pid) == 0) {
        below[pid] = info.start;
        grew = true;
      }
    }
  }
  return below;
}

// A zombie counts as ended, as does a process with the same pid but another start time.
bool still_running(pid_t pid, unsigned long long start) {
  const auto stat = read_proc_stat(pid);
  return stat && stat->start == start && stat->state != 'Z';
}

}  // namespace zarnu::testing
