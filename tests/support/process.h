// Programs that tests run as child processes: one run to its end with its
// output collected (`run_program`), or a long-running peer that talks in
// lines (`LineProcess`: JSON lines out on standard output, command lines in
// on standard input).
//
// Programs are looked up on PATH and then in /usr/sbin and /sbin, where
// the network tools live even when the test's PATH leaves them out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/src/file_descriptor.h"

namespace zarnu::testing {

struct ProgramResult {
  // The exit status, or -1 when the program could not start or was killed.
  int status = -1;
  // Standard output and standard error, interleaved as written.
  std::string output;
  bool ok() const { return status == 0; }
};

// Runs `argv` to its end, with `input` on its standard input.
ProgramResult run_program(const std::vector<std::string>& argv, const std::string& input = {});

// The full path of `name` (as given when it holds a "/"); empty when there
// is no such program.
std::string find_program(const std::string& name);

// The processes below `root` (its children, theirs, and so on) as /proc
// shows them now, each with its start time, which tells it from a later
// process under the same id.
std::map<pid_t, unsigned long long> descendants(pid_t root);
// Whether the process `pid` that started at `start` still runs (a zombie
// does not).
bool still_running(pid_t pid, unsigned long long start);

// A child process whose standard output is read line by line and whose
// standard input takes lines. It ends with the object: standard input is
// closed, and after five seconds it is killed. Its standard error stays the
// test's.
class LineProcess {
 public:
  LineProcess() = default;
  explicit LineProcess(const std::vector<std::string>& argv);
  ~LineProcess();
  LineProcess(LineProcess&& other) noexcept { *this = std::move(other); }
  LineProcess& operator=(LineProcess&& other) noexcept;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line, waiting at most `timeout`; nothing on timeout or at the
  // end of the output.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout);
  // The next line read as JSON; a line that is no JSON fails the test.
  std::optional<nlohmann::json> next_json(std::chrono::milliseconds timeout);
  // Writes one line (a newline is added); false once the process is gone.
  bool send_line(const std::string& line);
  // Closes standard input and waits for the end (killing it after
  // `grace`); the exit status, or -1 when it was killed.
  int finish(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  zarnu_common::FileDescriptor input_;
  zarnu_common::FileDescriptor output_;
  std::string buffer_;
};

}  // namespace zarnu::testing
