// litmus, the WebDAV conformance suite (Debian's package), against the
// real daemon's WebDAV server over its node: the suites basic, copymove,
// props, locks and http must pass without a failure, each on a daemon of
// its own (a failed run of locks would leave its locks to the next). Warnings are printed; a failing
// suite leaves its wire trace, debug.log, in the test's working folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/blackbox/client_programs.h"
#include "tests/blackbox/kubo_node.h"
#include "tests/blackbox/webdav_daemon.h"

namespace zarnu::testing {
namespace {

namespace fs = std::filesystem;

class Litmus : public WebdavDaemon, public ::testing::WithParamInterface<const char*> {};

TEST_P(Litmus, SuitePassesWithoutFailures) {
  const std::string suite = GetParam();
  const fs::path program = fs::path("/usr/libexec/litmus") / suite;
  ASSERT_TRUE(fs::exists(program)) << program << " is missing: scripts/setup.sh installs litmus";
  start_node();
  ASSERT_EQ(call("webdav_daemon_start"), "Success");
  const fs::path folder = dir_.path() / ("litmus-" + suite);
  fs::create_directories(folder);
  const auto run =
      run_program(shell_quoted(program.string()) + " --htdocs /usr/share/litmus/htdocs " + url() + "/", folder);

  // Every warning and skipped test, and the summary, for the record.
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("WARNING") != std::string::npos || line.find("SKIPPED") != std::string::npos ||
        line.find("summary for") != std::string::npos) {
      std::cout << "litmus " << suite << ": " << line << "\n";
    }
  }
  const bool passed = run.status == 0 && run.output.find(" 0 failed.") != std::string::npos;
  if (!passed && fs::exists(folder / "debug.log")) {
    const fs::path kept = fs::current_path() / ("litmus-" + suite + "-debug.log");
    fs::copy_file(folder / "debug.log", kept, fs::copy_options::overwrite_existing);
    ADD_FAILURE() << "wire trace kept in " << kept;
  }
  EXPECT_TRUE(passed) << run.output << "\n" << daemon_->output();
}

INSTANTIATE_TEST_SUITE_P(Suites, Litmus, ::testing::Values("basic", "copymove", "props", "locks", "http"));

}  // namespace
}  // namespace zarnu::testing
