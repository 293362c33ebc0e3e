// Running the WebDAV client programs that tests use against the daemon
// (litmus, rclone): a command line in a folder, its exit status and its
// output.
#pragma once

#include <filesystem>
#include <string>

namespace zarnu::testing {

struct ProgramRun {
  int status = -1;     // exit status, or -1 when it did not end normally
  std::string output;  // standard output and error together
};

// Runs `command` with /bin/sh in `folder`.
ProgramRun run_program(const std::string& command, const std::filesystem::path& folder);

// The text in single quotes for /bin/sh.
std::string shell_quoted(const std::string& text);

}  // namespace zarnu::testing
