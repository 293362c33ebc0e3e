// The test guard, as CTest runs it: however a case ends, it leaves nothing
// it started, CTest reports the case as it ended and goes on at once
// instead of waiting for its limit, and the guard names what it had to end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

struct CtestRun {
  // False when ctest still ran at the deadline (it is then killed).
  bool ended = false;
  std::string output;
};

// Runs ctest on the test file in `dir` with `options`, until it ends or
// `limit` has passed.
CtestRun run_ctest(const TempDir& dir, const std::vector<std::string>& options, std::chrono::milliseconds limit) {
  std::vector<std::string> argv{ZARNU_CTEST, "--test-dir", dir.path().string()};
  argv.insert(argv.end(), options.begin(), options.end());
  LineProcess ctest(argv);
  CtestRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!run.ended && std::chrono::steady_clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto line = ctest.next_line(left);
    if (line) {
      run.output += *line + "\n";
    } else {
      run.ended = std::chrono::steady_clock::now() < deadline;
    }
  }
  ctest.finish(0ms);
  return run;
}

// One thing that a case recorded as started: a process (with its start
// time, so that a reused id is not taken for it), a namespace or a folder.
struct Started {
  std::string kind;
  std::string name;
  unsigned long long start = 0;
};

std::vector<Started> read_record(const fs::path& record) {
  std::vector<Started> started;
  std::istringstream lines(read_file(record));
  for (Started one; lines >> one.kind >> one.name;) {
    if (one.kind == "process") lines >> one.start;
    started.push_back(one);
  }
  return started;
}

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

  const auto [ended, output] = run_ctest(dir, {"--output-on-failure"}, 3min);
  ASSERT_TRUE(ended) << "ctest still runs three minutes after the case aborted:\n" << output;
  EXPECT_NE(output.find("Subprocess aborted"), std::string::npos) << output;

  const std::string started = read_file(record);
  ASSERT_NE(started.find("process "), std::string::npos) << "the case recorded nothing it started:\n" << output;
  int processes = 0;
  for (const auto& [kind, name, start] : read_record(record)) {
    if (kind == "process") {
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

// One way for a case to end, as the guard's table has it.
struct Ending {
  const char* name;
  // What guarded_case is told to do (see its source).
  const char* mode;
  bool ci;
  // The case's limit in CTest, in seconds.
  int timeout;
  // What ctest says of the case.
  const char* reported;
  // Further lines that its output must hold.
  std::vector<std::string> said;
};

// Names the case in CTest's list, in place of its bytes.
void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class TestGuardEnding : public ::testing::TestWithParam<Ending> {};

// Every case starts a process that would outlive it; each ends otherwise.
// Whatever the ending, ctest is done within seconds, the process is gone
// and the guard has named it.
TEST_P(TestGuardEnding, LeavesNothingAndReportsTheCaseAsItEnded) {
  const Ending& ending = GetParam();
  TempDir dir;
  const fs::path record = dir.path() / "record";
  dir.write("CTestTestfile.cmake", "add_test(guarded \"" + std::string(zarnu_build::kTestGuard) + "\" \"" +
                                       zarnu_build::kGuardedCase + "\" " + ending.mode + " \"" + record.string() +
                                       "\")\n"
                                       "set_tests_properties(guarded PROPERTIES TIMEOUT " +
                                       std::to_string(ending.timeout) +
                                       " ENVIRONMENT \"CI=" + (ending.ci ? "true" : "") + "\")\n");

  // Verbose: ctest shows a passing case's output too.
  const auto [ended, output] = run_ctest(dir, {"-V"}, 1min);
  ASSERT_TRUE(ended) << "ctest still runs a minute after the case ended:\n" << output;
  EXPECT_NE(output.find(ending.reported), std::string::npos) << output;
  for (const std::string& line : ending.said) EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;

  int processes = 0;
  for (const auto& [kind, name, start] : read_record(record)) {
    if (kind == "process") {
      ++processes;
      // A killed process takes a moment to end: nothing waits for it
      // when CTest has killed the guard.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (still_running(std::stoi(name), start) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_FALSE(still_running(std::stoi(name), start)) << "process " << name << " outlived its case";
      // A case ended by its limit takes the guard with it, and the
      // watcher that cleans up then has no output.
      if (std::string_view(ending.mode) != "hang") {
        EXPECT_NE(output.find("test_guard: ended process " + name + " ("), std::string::npos) << output;
      }
    } else if (kind == "namespace") {
      EXPECT_FALSE(fs::exists("/run/netns/" + name)) << "namespace " << name << " outlived its case";
      EXPECT_NE(output.find("test_guard: ended network namespace " + name), std::string::npos) << output;
    }
  }
  EXPECT_EQ(processes, 1) << output;
}

INSTANTIATE_TEST_SUITE_P(Endings, TestGuardEnding,
                         ::testing::Values(Ending{"Exit1", "fail", false, 60, "***Failed", {}},
                                           Ending{"Segfault", "segv", false, 60, "***Exception: SegFault", {}},
                                           Ending{"PassLeavingAProcess", "leave", false, 60, "Passed", {}},
                                           // The failure names what was left.
                                           Ending{"PassLeavingAProcessUnderCi",
                                                  "leave",
                                                  true,
                                                  60,
                                                  "***Failed",
                                                  {"test_guard: the test passed but left running: process "}},
                                           Ending{"LastLineWithoutNewline",
                                                  "last",
                                                  false,
                                                  60,
                                                  "***Failed",
                                                  {"last words on stdout", "last words on stderr"}},
                                           Ending{"CtestTimeout", "hang", false, 1, "***Timeout", {}}),
                         [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarnu::testing
