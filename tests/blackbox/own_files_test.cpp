// What the daemon keeps in its working directory for itself ("data" with
// the files SQLite makes beside it, and the node's repository "repo")
// holds every key, pass and sealed block of its user. In a working
// directory that other accounts may enter (a home folder of mode 0755, as
// a new account's is by default) they open none of it, and what an
// earlier version left open is closed at start. The files that files_get
// writes for the user keep the modes the user's umask gives them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/src/file_descriptor.h"
#include "tests/blackbox/kubo_node.h"
#include "tests/blackbox/sync_network.h"
#include "tests/blackbox/webdav_daemon.h"
#include "tests/support/build_paths.h"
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

// Everything below `dir`, by lstat: name, owner, mode, size and inode, so
// that any file written, made, replaced or opened up shows.
std::vector<std::string> snapshot(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat found {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &found), 0) << entry.path();
    out.push_back(entry.path().string() + " uid " + std::to_string(found.st_uid) + " mode " +
                  std::to_string(found.st_mode) + " size " + std::to_string(found.st_size) + " inode " +
                  std::to_string(found.st_ino));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string with_dir(std::string text, const fs::path& dir) {
  const std::string mark = "{dir}";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    text.replace(at, mark.size(), dir.string());
    at += dir.string().size();
  }
  return text;
}

// A file of `owner` with `mode`, holding nothing.
void plant_file(const fs::path& path, uid_t owner, mode_t mode) {
  write_file(path, "");
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Plants `target` as `link`, the link itself owned by `owner`.
void plant_link(const fs::path& target, const fs::path& link, uid_t owner) {
  fs::create_symlink(target, link);
  ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0) << link;
}

// An unprivileged account that runs the daemon here; kNobody is the other
// account, which would like its keys.
constexpr uid_t kDaemonUser = 65533;

// The daemon's folder "daemon" (its user's, 0755 as useradd leaves a
// home, holding its "config") and a folder "other" of the other account
// that anyone may write to, side by side in a folder of root.
struct Place {
  explicit Place(uid_t daemon_user, const Ports& ports) {
    // Whatever the umask: the daemon's user must reach its folder.
    fs::permissions(top.path(), fs::perms(0755));
    make_folder(dir, daemon_user, 0755);
    make_folder(other, kNobody, 0777);
    write_file(dir / "config", config_text(ports));
    EXPECT_EQ(::chown((dir / "config").c_str(), daemon_user, daemon_user), 0);
  }

  static void make_folder(const fs::path& path, uid_t owner, mode_t mode) {
    fs::create_directory(path);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }

  TempDir top;
  const fs::path dir = top.path() / "daemon";
  const fs::path other = top.path() / "other";
};

// The daemon keeps its keys only where no other account can reach or
// replace them: where one could, it refuses to start, in one line that
// names the path, its owner and mode and what to do, and writes nothing.
TEST(OwnFilesWhereOthersReach, TheDaemonStartsOnlyWhereItsKeysAreSafe) {
  ZARNU_REQUIRE_ROOT();
  struct Case {
    const char* name;
    uid_t daemon_user;
    std::function<void(const Place&)> plant;
    // The refusal after "[E10002] ", or "" when it starts.
    const char* refusal;
  };
  const Case cases[] = {
      {"a folder anyone may write to, where the other account made data first", kDaemonUser,
       [](const Place& p) {
         ASSERT_EQ(::chown(p.dir.c_str(), 0, 0), 0);
         ASSERT_EQ(::chmod(p.dir.c_str(), 01777), 0);
         plant_file(p.dir / "data", kNobody, 0666);
       },
       "the working directory {dir} is owned by uid 0 (root) with mode 1777: every account may write to it and "
       "replace what the daemon keeps there: chmod go-w the folder, or run the daemon in a folder of its own"},
      {"a folder of the other account", kDaemonUser,
       [](const Place& p) { ASSERT_EQ(::chown(p.dir.c_str(), kNobody, kNobody), 0); },
       "the working directory {dir} is owned by uid 65534 (nobody) with mode 0755, not by the daemon's user uid "
       "65533 or root: chown it, or run the daemon in a folder of its own"},
      {"its own folder at 0777", kDaemonUser, [](const Place& p) { ASSERT_EQ(::chmod(p.dir.c_str(), 0777), 0); },
       "the working directory {dir} is owned by uid 65533 with mode 0777: every account may write to it and "
       "replace what the daemon keeps there: chmod go-w the folder, or run the daemon in a folder of its own"},
      {"repo a link to a folder of the other account", kDaemonUser,
       [](const Place& p) { plant_link(p.other, p.dir / "repo", kNobody); },
       "{dir}/repo is owned by uid 65534 (nobody) with mode 0777: it is a symbolic link, and what the daemon keeps "
       "there would go where it points: move it away"},
      {"a data-wal of the other account", kDaemonUser,
       [](const Place& p) { plant_file(p.dir / "data-wal", kNobody, 0644); },
       "{dir}/data-wal is owned by uid 65534 (nobody) with mode 0644, not by the daemon's user uid 65533: move it "
       "away or chown it"},
      {"data a link to a file of the other account", kDaemonUser,
       [](const Place& p) {
         plant_file(p.other / "keys", kNobody, 0666);
         plant_link(p.other / "keys", p.dir / "data", kDaemonUser);
       },
       "{dir}/data is owned by uid 65533 with mode 0777: it is a symbolic link, and what the daemon keeps there "
       "would go where it points: move it away"},
      {"a data of root", kDaemonUser, [](const Place& p) { plant_file(p.dir / "data", 0, 0600); },
       "{dir}/data is owned by uid 0 (root) with mode 0600, not by the daemon's user uid 65533: move it away or "
       "chown it"},
      {"a folder that another group may write to", kDaemonUser,
       [](const Place& p) {
         ASSERT_EQ(::chown(p.dir.c_str(), kDaemonUser, kNobody), 0);
         ASSERT_EQ(::chmod(p.dir.c_str(), 0775), 0);
       },
       "the working directory {dir} is owned by uid 65533 with mode 0775: the accounts of group gid 65534 (nogroup) "
       "may write to it and replace what the daemon keeps there: chmod go-w the folder, or run the daemon in a "
       "folder of its own"},
      // The daemon starts where it did: its own folder as useradd leaves
      // a home, root's data for a daemon of root, and a folder that only
      // the owner's private group may write to, as a umask of 002 leaves
      // it (root's group has no other member here).
      {"its own folder at 0755", kDaemonUser, [](const Place&) {}, ""},
      {"a data of root, for a daemon of root", 0, [](const Place& p) { plant_file(p.dir / "data", 0, 0600); }, ""},
      {"a folder that only the owner's private group may write to", 0,
       [](const Place& p) { ASSERT_EQ(::chmod(p.dir.c_str(), 0775), 0); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ports ports{free_port(), free_port(), free_port()};
    Place place(c.daemon_user, ports);
    c.plant(place);
    if (::testing::Test::HasFatalFailure()) return;
    const auto before = snapshot(place.top.path());
    DaemonProcess::Options options;
    if (c.daemon_user != 0) options.uid = c.daemon_user;
    DaemonProcess daemon(place.dir, options);
    if (std::string(c.refusal).empty()) {
      EXPECT_TRUE(daemon.start_serving()) << daemon.output();
      continue;
    }
    daemon.write_input("y\n");
    if (daemon.wait_for_output("Listening on ")) {
      ADD_FAILURE() << "it started:\n" << daemon.output();
      continue;
    }
    EXPECT_EQ(daemon.wait_exit(), 1) << daemon.output();
    const std::string line = "Daemon | [E10002] " + with_dir(c.refusal, place.dir) + "\n";
    EXPECT_NE(daemon.output().find(line), std::string::npos) << daemon.output();
    EXPECT_EQ(snapshot(place.top.path()), before);
  }
}

// ipfs_init makes "repo" for the node to fill: one that another account
// put there since the start, as a link to its folder or as its own
// folder, is refused, and the node writes nothing. The user's own repo is
// made as before.
TEST(OwnFilesWhereOthersReach, IpfsInitMakesTheRepositoryOnlyAsTheUsersOwn) {
  ZARNU_REQUIRE_ROOT();
  const Ports ports{free_port(), free_port(), free_port()};
  Place place(kDaemonUser, ports);
  // A copy the daemon's user may run: the build tree may lie in a folder
  // that no other account may enter.
  copy_program_for_every_account(zarnu_build::kNodeProgram, place.dir / "kubo");
  DaemonProcess::Options options;
  options.uid = kDaemonUser;
  DaemonProcess daemon(place.dir, options);
  ASSERT_TRUE(daemon.start_serving()) << daemon.output();
  const fs::path repo = place.dir / "repo";

  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* refusal;
  };
  const Case cases[] = {
      {"a link to a folder of the other account", [&] { plant_link(place.other, repo, kNobody); },
       "{dir}/repo is owned by uid 65534 (nobody) with mode 0777: it is a symbolic link, and what the daemon keeps "
       "there would go where it points: move it away"},
      {"a folder of the other account",
       [&] {
         fs::create_directory(repo);
         ASSERT_EQ(::chown(repo.c_str(), kNobody, kNobody), 0);
         ASSERT_EQ(::chmod(repo.c_str(), 0777), 0);
       },
       "{dir}/repo is owned by uid 65534 (nobody) with mode 0777, not by the daemon's user uid 65533: move it away "
       "or chown it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    if (::testing::Test::HasFatalFailure()) return;
    const auto before = snapshot(place.top.path());
    EXPECT_EQ(call_method(daemon, ports.daemon, "ipfs_init"), "Failure: [E20008] " + with_dir(c.refusal, place.dir));
    EXPECT_EQ(snapshot(place.top.path()), before);
    fs::remove(repo);
  }

  ASSERT_EQ(call_method(daemon, ports.daemon, "ipfs_init"), "Success");
  struct stat made {};
  ASSERT_EQ(::lstat(repo.c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, kDaemonUser);
  EXPECT_EQ(made.st_mode, S_IFDIR | 0700);
  EXPECT_TRUE(fs::exists(repo / "config"));
}

using OwnFilesOfAnEarlierVersion = WebdavDaemon;

// Earlier versions left "data" 0644 and "repo" 0755 with everything in it
// open as the umask left it: a start closes them, says so once, and
// serves what they hold as before. "data" is a new file from then on: a
// handle that another account opened while it was open sees nothing the
// daemon writes later.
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
  std::vector<fs::path> folders{repo};
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(repo)) {
    if (entry.is_symlink()) continue;
    if (entry.is_directory()) {
      folders.push_back(entry.path());
    } else {
      files.push_back(entry.path());
    }
  }
  ASSERT_FALSE(files.empty());
  for (const auto& folder : folders) fs::permissions(folder, fs::perms(0755));
  for (const auto& file : files) fs::permissions(file, fs::perms(0644));
  zarnu_common::FileDescriptor held(::open(data.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  const auto held_content = [&] {
    std::string content(1 << 20, '\0');
    const ssize_t n = ::pread(held.get(), content.data(), content.size(), 0);
    EXPECT_GE(n, 0);
    content.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return content;
  };
  const std::string held_before = held_content();

  daemon_.emplace(dir_.path());
  ASSERT_TRUE(daemon_->start_serving()) << daemon_->output();
  const std::string closed =
      "Daemon | Closed to other users what an earlier version left open to them: data (was 0644, now 0600, copied "
      "into a new file), repo (was 0755, now 0700, with everything in it)\n";
  const std::string output = daemon_->output();
  EXPECT_NE(output.find(closed), std::string::npos) << output;
  EXPECT_EQ(output.find("Closed to other users"), output.rfind("Closed to other users")) << output;
  EXPECT_EQ(mode_of(data), 0600u);
  for (const auto& folder : folders) EXPECT_EQ(mode_of(folder), 0700u) << folder;
  for (const auto& file : files) EXPECT_EQ(mode_of(file), 0600u) << file;
  EXPECT_FALSE(fs::exists(dir_.path() / "data.zarnu-copy"));

  ASSERT_EQ(call("ipfs_daemon_start"), "Success");
  const fs::path copy = dir_.path() / "copy.txt";
  EXPECT_EQ(call("files_get", {{"FilesGet", {{"source", "/a.txt"}, {"dest", copy.string()}}}}), "Success");
  EXPECT_EQ(read_file(copy), "kept from before");
  ASSERT_EQ(call("files_add", {{"FilesAdd", {{"source", source.string()}, {"dest", "/written later.txt"}}}}),
            "Success");
  EXPECT_EQ(held_content(), held_before);

  // Closed already: the next start has nothing to say.
  restart();
  EXPECT_EQ(daemon_->output().find("Closed to other users"), std::string::npos) << daemon_->output();
  EXPECT_EQ(names("/"), (std::vector<std::string>{"a.txt", "written later.txt"}));
}

}  // namespace
}  // namespace zarnu::testing
