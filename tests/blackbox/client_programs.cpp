/*
 * Runs a command line through the shell and collects its output and exit status; the folder is
 * quoted on its way into the line, while the command goes in as shell text.
 */
#include "tests/blackbox/client_programs.h"

#include <sys/wait.h>

#include <cstdio>

namespace zarnu::testing {

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  // A quote ends the quoted text, adds an escaped quote and starts again: it's becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

ProgramRun run_program(const std::string& command, const std::filesystem::path& folder) {
  ProgramRun run;
  const std::string line = "cd " + shell_quoted(folder.string()) + " && " + command + " 2>&1";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

}  // namespace zarnu::testing
