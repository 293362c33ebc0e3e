// The README's demo of a shared folder (scripts/demo.sh share --netns), run
// as a user runs it with the answer piped in: the relay, two daemons and
// their nodes inside a namespace that the script makes itself. The test
// reads the lines the script prints, checks through B's own WebDAV server
// that the sample file arrived with its bytes, asks both WebDAV servers for
// a PROPFIND, stops the script as Ctrl-C does and then looks for every
// process it had started. Also the demo's options, which build nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/blackbox/daemon_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/file_content.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace zarnu::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint16_t config_port(const fs::path& config, const std::string& part) {
  return nlohmann::json::parse(read_file(config))[part]["port"].get<std::uint16_t>();
}

// One run of the demo in `folder`: the script with its output and its
// standard error as lines, the answer given at the prompt.
class DemoRun {
 public:
  DemoRun(const fs::path& folder, const std::string& answer)
      : script_({"bash", "-c", "exec \"$0\" \"$@\" 2>&1", zarnu_build::source_path("scripts/demo.sh"), "share",
                 "--netns", "--built", zarnu_build::kBuildDir, "--dir", folder.string()}) {
    script_.send_line(answer);
  }

  // Reads lines until one that starts with `start`; false at the end of
  // the output or after `timeout`.
  bool read_until(const std::string& start, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = script_.next_line(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) return false;
      lines_.push_back(*line);
      if (line->rfind(start, 0) == 0) return true;
    }
    return false;
  }
  // The first line that starts with `start`, without it; nothing when none.
  std::optional<std::string> line(const std::string& start) const {
    for (const auto& l : lines_) {
      if (l.rfind(start, 0) == 0) return l.substr(start.size());
    }
    return std::nullopt;
  }
  std::string output() const {
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }
  pid_t pid() const { return script_.pid(); }
  // Ctrl-C, then its exit status once its output has ended.
  int interrupt() {
    ::kill(script_.pid(), SIGINT);
    return finish();
  }
  // Its exit status once its output has ended.
  int finish() {
    while (auto l = script_.next_line(60s)) lines_.push_back(*l);
    return script_.finish(60s);
  }

 private:
  LineProcess script_;
  std::vector<std::string> lines_;
};

class Demo : public ::testing::Test {
 protected:
  void SetUp() override { ZARNU_REQUIRE_NETNS(); }

  TempDir folder_;
};

TEST_F(Demo, AFileTravelsFromAToBAndCtrlCLeavesNothingRunning) {
  // The second run reuses the folder: nodes, shares and membership stay,
  // and a new sample travels.
  struct Run {
    const char* what;
    std::vector<std::string> lines;
  };
  const Run runs[] = {
      {"first run",
       {"ipfs_init on A: Success", "ipfs_init on B: Success", "ipfs_daemon_start on A: Success",
        "ipfs_daemon_start on B: Success", "keeper_start on A: Success", "share_create on A: share ",
        "files_add on A: ", "files_push on A: Success", "invite_create on A: invite code ", "pass_create on B: pass ",
        "pass_accept on A: Success", "pass_join on B: share mounted at /shared", "files_pull on B: Success",
        "files_get on B: /shared/hello.txt -> ", "bytes compared: equal", "webdav_daemon_start on A: Success",
        "webdav_daemon_start on B: Success"}},
      {"second run",
       {"ipfs_init on A: repository kept from the last run", "ipfs_init on B: repository kept from the last run",
        "keeper_start on A: Success", "share_create on A: /shared is already the share ", "files_push on A: Success",
        "invite_create, pass_create, pass_accept, pass_join: B is already a member, at /shared",
        "files_pull on B: Success", "bytes compared: equal"}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.what);
    DemoRun demo(folder_.path(), "y");
    const bool ready = demo.read_until("Ctrl-C stops", 300s);
    ASSERT_TRUE(ready) << demo.output();
    for (const auto& expected : run.lines) EXPECT_TRUE(demo.line(expected)) << expected << "\n" << demo.output();

    const auto ns = demo.line("demo: inside the network namespace ");
    ASSERT_TRUE(ns) << demo.output();
    const auto started = descendants(demo.pid());
    {
      InsideNamespace inside(Namespace(*ns, "demo"));
      ASSERT_TRUE(inside.ok());
      const auto a_webdav = config_port(folder_.path() / "a" / "config", "webdav");
      const auto b_webdav = config_port(folder_.path() / "b" / "config", "webdav");
      const auto sample = read_file(folder_.path() / "files" / "hello.txt");
      ASSERT_FALSE(sample.empty());
      const auto got = http_request(b_webdav, "GET", "/shared/hello.txt", "", {});
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body, sample);
      for (const auto port : {a_webdav, b_webdav}) {
        const auto listing = http_request(port, "PROPFIND", "/shared", "", {{"Depth", "1"}});
        EXPECT_EQ(listing.status, 207) << port;
        EXPECT_NE(listing.body.find("/shared/hello.txt"), std::string::npos) << listing.body;
      }
    }
    // The relay, two daemons, their nodes and the namespace's keeper.
    EXPECT_GE(started.size(), 6u);

    EXPECT_EQ(demo.interrupt(), 130) << demo.output();
    EXPECT_TRUE(demo.line("demo: stopped")) << demo.output();
    for (const auto& [pid, start] : started) EXPECT_FALSE(still_running(pid, start)) << "process " << pid;
    const auto left = existing_namespaces();
    EXPECT_EQ(std::find(left.begin(), left.end(), *ns), left.end()) << *ns;
  }
}

TEST_F(Demo, WithoutConsentNothingStaysRunning) {
  DemoRun demo(folder_.path(), "n");
  ASSERT_TRUE(demo.read_until("demo: relay at ", 120s)) << demo.output();
  const auto started = descendants(demo.pid());
  ASSERT_TRUE(demo.read_until("demo: no consent, nothing started", 120s)) << demo.output();
  EXPECT_TRUE(demo.line("I accept [y/N]: n")) << demo.output();
  EXPECT_EQ(demo.finish(), 0) << demo.output();
  EXPECT_TRUE(demo.line("demo: stopped")) << demo.output();
  for (const auto& [pid, start] : started) EXPECT_FALSE(still_running(pid, start)) << "process " << pid;
  EXPECT_FALSE(fs::exists(folder_.path() / "a" / "data"));
  EXPECT_FALSE(fs::exists(folder_.path() / "b" / "data"));
}

// The demo's options: help is given at once, an unknown option is refused
// with the usage, and neither builds anything. A cmake first on PATH
// records any call, and fails it.
TEST(DemoOptions, HelpAndUnknownOptionsBuildNothing) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  const Case cases[] = {{{"--help"}, 0}, {{"-h"}, 0}, {{"--bogus"}, 2}, {{"help"}, 2}, {{"--netns"}, 2}};
  TempDir bin;
  const fs::path called = bin.path() / "cmake-called";
  bin.write("cmake", "#!/bin/sh\necho \"$@\" >>'" + called.string() + "'\nexit 1\n");
  fs::permissions(bin.path() / "cmake", fs::perms(0755));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    std::vector<std::string> argv{"env", "PATH=" + bin.path().string() + ":" + std::getenv("PATH"), "bash",
                                  zarnu_build::source_path("scripts/demo.sh")};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const ProgramResult result = run_program(argv);
    EXPECT_EQ(result.status, c.status) << result.output;
    // The usage of both modes.
    EXPECT_NE(result.output.find("scripts/demo.sh share [--netns]"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("--built DIR"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("builds the daemon and starts it in demo/"), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(called)) << read_file(called);
  }
}

}  // namespace
}  // namespace zarnu::testing
