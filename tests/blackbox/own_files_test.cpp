// What the daemon keeps in its working directory for itself ("data" with
// the files SQLite makes beside it, and the node's repository "repo")
// holds every key, pass and sealed block of its user. In a working
// directory that other accounts may enter (a home folder of mode 0755, as
// a new account's is by default) they open none of it, and what an
// earlier version left open is closed at start. The files that files_get
// writes for the user keep the modes the user's umask gives them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/blackbox/sync_network.h"
#include "tests/blackbox/webdav_daemon.h"
#include "tests/support/file_content.h"
#include "tests/support/other_user.h"

namespace zarnu::testing {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat found {};
  EXPECT_EQ(::stat(path.c_str(), &found), 0) << path;
  return found.st_mode & 07777;
}

// The umask of this process, which the daemons it starts inherit: read,
// not set, so that no file of another thread changes.
mode_t own_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  ADD_FAILURE() << "no Umask in /proc/self/status";
  return 022;
}

// The daemon's own state in `dir`: "data" and what SQLite keeps beside it,
// "repo" and everything under it.
std::vector<std::string> own_state(const fs::path& dir) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("data", 0) == 0 || name == "repo") paths.push_back(entry.path().string());
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir / "repo")) paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Two daemons: one has added a file and made a share, the other has filed
// a pass and joined with it. Another account opens nothing of what either
// keeps, though it may enter their working directories and read what the
// user's umask leaves open there.
TEST(OwnFiles, AnotherAccountOpensNothingThatHoldsAKeyOrABlock) {
  ZARNU_REQUIRE_ROOT();
  ZARNU_REQUIRE_NETNS();
  SyncNetwork network;
  SyncNode creator(network);
  SyncNode member(network);
  TempDir files;
  write_file(files.path() / "a.txt", "the user's file");
  const std::string sid = create_share(creator, "/Photos");
  creator.must("files_add", files_add((files.path() / "a.txt").string(), "/Photos/a.txt"));
  join_share(creator, member, sid);

  const fs::path got = creator.dir() / "a copy.txt";
  creator.must("files_get", files_get("/Photos/a.txt", got.string()));
  EXPECT_EQ(mode_of(got), 0666 & ~own_umask());

  for (auto* node : {&creator, &member}) {
    const fs::path& dir = node->dir();
    fs::permissions(dir, fs::perms(0755));
    auto paths = own_state(dir);
    for (const char* name : {"data", "repo", "repo/config", "repo/keystore", "repo/blocks"}) {
      EXPECT_TRUE(std::find(paths.begin(), paths.end(), (dir / name).string()) != paths.end()) << dir << " " << name;
    }
    const auto opened = openable_as(kNobody, paths);
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_FALSE(opened[i]) << paths[i] << " is open to uid 65534";
    // The account could enter the folder: what the user left open, it opens.
    const fs::path config = dir / "config";
    EXPECT_EQ(openable_as(kNobody, {config.string()}), std::vector<bool>{(mode_of(config) & S_IROTH) != 0}) << dir;
  }
}

using OwnFilesOfAnEarlierVersion = WebdavDaemon;

// Earlier versions left "data" 0644 and "repo" 0755: a start closes them,
// says so once, and serves what they hold as before.
TEST_F(OwnFilesOfAnEarlierVersion, AreClosedAtStartAndServedAsBefore) {
  start_node();
  const fs::path data = dir_.path() / "data";
  const fs::path repo = dir_.path() / "repo";
  EXPECT_EQ(mode_of(data), 0600u);
  EXPECT_EQ(mode_of(repo), 0700u);
  const fs::path source = dir_.path() / "a.txt";
  write_file(source, "kept from before");
  ASSERT_EQ(call("files_add", {{"FilesAdd", {{"source", source.string()}, {"dest", "/a.txt"}}}}), "Success");
  ASSERT_EQ(call("ipfs_daemon_stop"), "Success");
  daemon_.reset();

  fs::permissions(data, fs::perms(0644));
  fs::permissions(repo, fs::perms(0755));
  daemon_.emplace(dir_.path());
  ASSERT_TRUE(daemon_->start_serving()) << daemon_->output();
  const std::string closed =
      "Daemon | Closed to other users what an earlier version left open to them: data (was 0644, now 0600), repo "
      "(was 0755, now 0700)\n";
  const std::string output = daemon_->output();
  EXPECT_NE(output.find(closed), std::string::npos) << output;
  EXPECT_EQ(output.find("Closed to other users"), output.rfind("Closed to other users")) << output;
  EXPECT_EQ(mode_of(data), 0600u);
  EXPECT_EQ(mode_of(repo), 0700u);

  ASSERT_EQ(call("ipfs_daemon_start"), "Success");
  const fs::path copy = dir_.path() / "copy.txt";
  EXPECT_EQ(call("files_get", {{"FilesGet", {{"source", "/a.txt"}, {"dest", copy.string()}}}}), "Success");
  EXPECT_EQ(read_file(copy), "kept from before");

  // Closed already: the next start has nothing to say.
  restart();
  EXPECT_EQ(daemon_->output().find("Closed to other users"), std::string::npos) << daemon_->output();
  EXPECT_EQ(names("/"), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace zarnu::testing
