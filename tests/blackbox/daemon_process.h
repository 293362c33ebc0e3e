// Runs the real daemon binary as a child process in a temporary working
// directory, feeding its standard input and collecting its output, for the
// black-box tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "common/src/file_descriptor.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

namespace zarnu::testing {

struct Ports {
  std::uint16_t keeper, daemon, webdav;
};
std::string config_text(const Ports& ports);

class DaemonProcess {
 public:
  struct Options {
    // Output through a pseudo-terminal instead of a pipe.
    bool terminal = false;
    // Set (value) or removed (nullopt) in the child's environment.
    std::map<std::string, std::optional<std::string>> env{};
    // Runs as this user and group, without supplementary groups (the
    // tests must run as root for it); its working directory must be
    // reachable by that user. It runs a copy of the daemon binary in a
    // folder of its own, which that user can reach wherever the build tree
    // is.
    std::optional<uid_t> uid{};
  };

  DaemonProcess(const std::filesystem::path& working_dir, Options options);
  explicit DaemonProcess(const std::filesystem::path& working_dir) : DaemonProcess(working_dir, Options{}) {}
  ~DaemonProcess();

  void write_input(const std::string& text);
  void close_input();

  // Waits until the output holds `text` (`count` times); false after the
  // timeout.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60),
                       std::size_t count = 1);
  std::string output();

  // Waits for the process to end: its exit status, or -signal, or nothing
  // after the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  pid_t pid() const { return pid_; }

  // Answers "y" and waits for the listening line.
  bool start_serving();

 private:
  void read_output(int fd);

  // Holds the copy of the binary that another user runs.
  std::optional<TempDir> program_dir_;
  pid_t pid_ = -1;
  zarnu_common::FileDescriptor input_;
  zarnu_common::FileDescriptor output_fd_;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string output_;
  bool output_closed_ = false;
  std::optional<int> status_;
};

// One HTTP exchange with a server on 127.0.0.1: the status code and body.
struct HttpAnswer {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};
HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body, const std::map<std::string, std::string>& headers);
// A JSON-RPC POST with the right headers.
HttpAnswer rpc_post(std::uint16_t port, const std::string& body);
// Calls `method` (with `record` as its parameter when there is one) and
// reads the answer: "Success", "Failure: <text>", the tagged output's JSON
// text, or "Error: " and the reply when it holds no result.
std::string call_method(std::uint16_t port, const std::string& method, const nlohmann::json& record = nullptr);
// The same, answered once the daemon's last line of the command ("Command:
// <method>   Output: ...") has been read from its output too: the daemon
// prints it before it answers, but the pipe may hand it over later.
std::string call_method(DaemonProcess& daemon, std::uint16_t port, const std::string& method,
                        const nlohmann::json& record = nullptr);

}  // namespace zarnu::testing
