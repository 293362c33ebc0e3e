// rclone (Debian's package) as a WebDAV client of the real daemon: a tree
// copied up and checked, a folder moved, another purged.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/blackbox/client_programs.h"
#include "tests/blackbox/kubo_node.h"
#include "tests/blackbox/webdav_daemon.h"
#include "tools/kubo/tests/node_process.h"

namespace zarnu::testing {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Drives the rclone program through a shell against the daemon's WebDAV server and checks each
// result twice: by rclone's exit status and by what the daemon itself lists or returns over its
// own calls. The single test is one chain, in which each step works on the tree the step before it
// left.
class Rclone : public WebdavDaemon {
 protected:
  // rclone with an empty configuration of its own and the daemon as an
  // on-the-fly WebDAV remote written REMOTE: in `arguments`.
  ProgramRun rclone(const std::string& arguments) {
    const std::string remote = ":webdav,url='" + url() + "',vendor=other:";
    std::string line = "rclone --config " + shell_quoted((dir_.path() / "rclone.conf").string()) + " " + arguments;
    // Each search restarts at the front, so the loop ends only because the quoted remote does not
    // itself contain REMOTE: (7 characters). The shell joins the quoted remote to the bare text
    // after it, so REMOTE:up names the folder up.
    for (std::size_t at = line.find("REMOTE:"); at != std::string::npos; at = line.find("REMOTE:")) {
      line.replace(at, 7, shell_quoted(remote));
    }
    return run_program(line, dir_.path());
  }
};

TEST_F(Rclone, CopyCheckMoveAndPurge) {
  ASSERT_EQ(run_program("command -v rclone", dir_.path()).status, 0) << "scripts/setup.sh installs rclone";
  start_node();
  ASSERT_EQ(call("webdav_daemon_start"), "Success");
  write_file(dir_.path() / "rclone.conf", "");
  const fs::path tree = dir_.path() / "tree";
  fs::create_directories(tree / "sub" / "deeper");
  // 3145733 bytes: five past a whole MiB, so the content ends in a partial block.
  write_file(tree / "big.bin", zarnu_kubo::testing::chacha_bytes(3 * 1024 * 1024 + 5, "big"));
  write_file(tree / "empty.txt", "");
  write_file(tree / "sub" / "a b+c \xe2\x82\xac.txt", "spaces, plus and euro\n");
  write_file(tree / "sub" / "deeper" / "chunk.bin", zarnu_kubo::testing::chacha_bytes(1024 * 1024, "chunk"));

  auto done = rclone("copy tree REMOTE:up");
  ASSERT_EQ(done.status, 0) << done.output;
  done = rclone("check tree REMOTE:up");
  EXPECT_EQ(done.status, 0) << done.output;
  EXPECT_EQ(names("/up"), (Names{"big.bin", "empty.txt", "sub/"}));
  const fs::path back = dir_.path() / "back.bin";
  ASSERT_EQ(call("files_get", {{"FilesGet", {{"source", "/up/big.bin"}, {"dest", back.string()}}}}), "Success");
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary.
  EXPECT_TRUE(read_file(back) == read_file(tree / "big.bin"));

  done = rclone("move REMOTE:up/sub REMOTE:moved");
  ASSERT_EQ(done.status, 0) << done.output;
  EXPECT_EQ(names("/moved"), (Names{"a b+c \xe2\x82\xac.txt", "deeper/"}));
  EXPECT_EQ(names("/moved/deeper"), (Names{"chunk.bin"}));
  // The local tree still has sub, so it serves as the reference for the moved folder.
  done = rclone("check tree/sub REMOTE:moved");
  EXPECT_EQ(done.status, 0) << done.output;

  done = rclone("purge REMOTE:moved");
  ASSERT_EQ(done.status, 0) << done.output;
  // The purge must take the folder itself, not only its content, and leave up alone.
  EXPECT_EQ(names("/"), (Names{"up/"}));
  done = rclone("lsf -R REMOTE:");
  EXPECT_EQ(done.status, 0) << done.output;
}

}  // namespace
}  // namespace zarnu::testing
