// The test guard, as CTest runs it: a case that aborts leaves nothing it
// started, and CTest goes on at once instead of waiting for its limit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "tests/support/build_paths.h"
#include "tests/support/file_content.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#ifndef ZARNU_CTEST
#error "ZARNU_CTEST names the ctest program of the build"
#endif

namespace zarnu::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TestGuard, EndsWhatAnAbortedCaseStartedAndTheRunGoesOn) {
  TempDir dir;
  const fs::path record = dir.path() / "record";
  const fs::path temporary = dir.path() / "tmp";
  fs::create_directories(temporary);
  // A test file as the build writes them: the guard before the program.
  // Its limit is far beyond the wait below, so a run that waits for what
  // the case left shows as a run that does not end.
  dir.write("CTestTestfile.cmake",
            "add_test(aborting \"" + std::string(zarnu_build::kTestGuard) + "\" \"" + zarnu_build::kAbortingCase +
                "\")\n"
                "set_tests_properties(aborting PROPERTIES TIMEOUT 1200 ENVIRONMENT \"ZARNU_ABORTING_CASE_RECORD=" +
                record.string() + ";TMPDIR=" + temporary.string() + "\")\n");

  LineProcess ctest({ZARNU_CTEST, "--test-dir", dir.path().string(), "--output-on-failure"});
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + 3min;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto line = ctest.next_line(left);
    if (line) {
      output += *line + "\n";
    } else {
      ended = std::chrono::steady_clock::now() < deadline;
    }
  }
  ctest.finish(0ms);
  ASSERT_TRUE(ended) << "ctest still runs three minutes after the case aborted:\n" << output;
  EXPECT_NE(output.find("Subprocess aborted"), std::string::npos) << output;

  const std::string started = read_file(record);
  ASSERT_NE(started.find("process "), std::string::npos) << "the case recorded nothing it started:\n" << output;
  std::istringstream lines(started);
  int processes = 0;
  for (std::string kind, name; lines >> kind >> name;) {
    if (kind == "process") {
      unsigned long long start = 0;
      lines >> start;
      ++processes;
      EXPECT_FALSE(still_running(std::stoi(name), start)) << "process " << name << " outlived its case";
    } else if (kind == "namespace") {
      EXPECT_FALSE(fs::exists("/run/netns/" + name)) << "namespace " << name << " outlived its case";
    } else if (kind == "folder") {
      EXPECT_FALSE(fs::exists(name)) << "temporary folder " << name << " outlived its case";
    }
  }
  // The daemon, its node and the relay, at least.
  EXPECT_GE(processes, 3) << started;
  EXPECT_TRUE(fs::is_empty(temporary));
}

}  // namespace
}  // namespace zarnu::testing
