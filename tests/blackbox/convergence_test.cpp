// Two members change one share at random and exchange their changes in a
// random order; in the end both hold the same files, each with the same
// versions, the same current version and the same bytes. Daemon A keeps
// the share with its own keeper, daemon B joined it through an invite and
// a pass, in a network namespace of the test's own (sync_network.h).
// Seeded: ZARNU_SEED=N repeats a run, and a failure prints its seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/blackbox/sync_network.h"
#include "tests/support/file_content.h"
#include "tests/support/temp_dir.h"

namespace zarnu::testing {
namespace {

using Json = nlohmann::json;
constexpr std::size_t kMiB = 1024 * 1024;

// Until the wall clock's second has moved on: the keeper hands out an
// event once the second it came in has passed.
void next_second() {
  const auto start = std::time(nullptr);
  while (std::time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// What a content is remembered by: the test keeps every content that each
// path ever held, which would be too much to keep whole.
std::size_t digest(const std::string& content) { return std::hash<std::string>()(content); }

std::uint64_t seed_of_run() {
  if (const char* given = std::getenv("ZARNU_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device()();
}

// One member with the path of the share's root in its own tree.
struct Member {
  SyncNode* node;
  std::string root;
  const char* name;
  std::set<std::string> made_dirs;
};

class Convergence : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARNU_REQUIRE_NETNS();
    network_.emplace();
    a_.emplace(*network_);
    b_.emplace(*network_);
    const auto sid = create_share(*a_, "/shared");
    const auto mount = join_share(*a_, *b_, sid);
    members_ = {{&*a_, "/shared", "A", {}}, {&*b_, mount, "B", {}}};
  }
  void TearDown() override {
    if (HasFailure()) {
      for (auto* node : {a_ ? &*a_ : nullptr, b_ ? &*b_ : nullptr}) {
        if (node != nullptr) {
          std::cout << "---- daemon in " << node->dir() << "\n" << node->earlier_lines() << node->lines();
        }
      }
    }
    b_.reset();
    a_.reset();
  }

  // Adds `content` at `relative` below the member's root, its directories
  // made as needed.
  void write(Member& m, const std::string& relative, const std::string& content) {
    const auto path = m.root + relative;
    const auto parent = path.substr(0, path.rfind('/'));
    // Made once on each member (or by a pull before: then it is there).
    if (m.made_dirs.insert(parent).second) {
      const auto made = m.node->call("files_mkdir", Json{{"FilesMkdir", {{"path", parent}, {"recursive", true}}}});
      ASSERT_TRUE(made == "Success" || made.rfind("Failure: [E30202] ", 0) == 0) << made;
    }
    const auto local = files_.path() / ("w" + std::to_string(next_file_++));
    write_file(local, content);
    ASSERT_EQ(m.node->call("files_add", files_add(local.string(), path)), "Success") << m.name << " " << path;
    std::filesystem::remove(local);
  }
  // Every file below the member's root: its path below the root and size.
  std::map<std::string, std::uint64_t> files(Member& m, const std::string& relative = "") {
    std::map<std::string, std::uint64_t> found;
    const auto answer = Json::parse(m.node->call("files_ls", path_record("FilesLs", m.root + relative)));
    for (const auto& info : answer.value("FilesLsOutput", Json::array())) {
      const auto path = relative + "/" + info["name"].get<std::string>();
      if (info["is_dir"].get<bool>()) {
        found.merge(files(m, path));
      } else {
        found[path] = info["size"].get<std::uint64_t>();
      }
    }
    return found;
  }
  std::string versions(Member& m, const std::string& relative) {
    return m.node->call("files_version_ls", path_record("FilesVersionLs", m.root + relative));
  }
  std::optional<std::string> bytes(Member& m, const std::string& relative) {
    const auto local = files_.path() / ("g" + std::to_string(next_file_++));
    const auto answer = m.node->call("files_get", files_get(m.root + relative, local.string()));
    if (answer != "Success") return std::nullopt;
    auto content = read_file(local);
    std::filesystem::remove(local);
    return content;
  }
  void push(Member& m) { ASSERT_EQ(m.node->call("files_push", path_record("FilesPush", m.root)), "Success") << m.name; }
  void pull(Member& m) { ASSERT_EQ(m.node->call("files_pull", path_record("FilesPull", m.root)), "Success") << m.name; }

  // `each` random adds and overwrites on each member, in a random order,
  // with pushes and pulls of either between them.
  void random_work(std::size_t each) {
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; };
    std::size_t left[2] = {each, each};
    while (left[0] + left[1] > 0) {
      const std::size_t who = below(left[0] + left[1]) < left[0] ? 0 : 1;
      --left[who];
      std::string relative;
      if (!written_.empty() && chance(0.6)) {
        // An overwrite of a path that either side wrote.
        auto at = written_.begin();
        std::advance(at, below(written_.size()));
        relative = at->first;
      } else {
        relative = kDirectories[below(std::size(kDirectories))] + std::string("/f") + std::to_string(below(1000000));
      }
      auto text = content(size());
      ASSERT_NO_FATAL_FAILURE(write(members_[who], relative, text));
      written_[relative].insert(digest(text));
      if (chance(0.1)) {
        ASSERT_NO_FATAL_FAILURE(push(members_[below(2)]));
      }
      if (chance(0.1)) {
        ASSERT_NO_FATAL_FAILURE(pull(members_[below(2)]));
      }
    }
  }

  // Everything pushed, then pulled by both once the keeper hands it out;
  // then both hold the same files, each with the same versions and bytes,
  // bytes that one of them wrote there.
  void expect_converged() {
    for (auto& m : members_) ASSERT_NO_FATAL_FAILURE(push(m));
    next_second();
    next_second();
    for (auto& m : members_) ASSERT_NO_FATAL_FAILURE(pull(m));

    // The size that files_ls shows is the member's own record of the
    // entry, which a pulled version leaves as it was: the paths are
    // compared, and the content through the versions and the bytes.
    const auto on_a = files(members_[0]);
    const auto on_b = files(members_[1]);
    std::set<std::string> paths_on_a, paths_on_b, expected;
    for (const auto& [path, size] : on_a) paths_on_a.insert(path);
    for (const auto& [path, size] : on_b) paths_on_b.insert(path);
    for (const auto& [path, contents] : written_) expected.insert(path);
    EXPECT_EQ(paths_on_a, expected);
    EXPECT_EQ(paths_on_b, expected);
    for (const auto& path : paths_on_a) {
      SCOPED_TRACE(path);
      EXPECT_EQ(versions(members_[0], path), versions(members_[1], path));
      const auto a_bytes = bytes(members_[0], path);
      const auto b_bytes = bytes(members_[1], path);
      ASSERT_TRUE(a_bytes && b_bytes);
      EXPECT_TRUE(*a_bytes == *b_bytes) << "the bytes differ: " << a_bytes->size() << " on A, " << b_bytes->size()
                                        << " on B";
      EXPECT_EQ(written_[path].count(digest(*a_bytes)), 1u) << "bytes that nobody wrote";
    }
  }

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  // Mostly small files, some of several chunks, the empty file and the
  // edges of a chunk among them.
  std::size_t size() {
    const auto kind = below(100);
    if (kind < 5) return std::vector<std::size_t>{0, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB}[below(5)];
    if (kind < 7) return below(3 * kMiB + 1);
    if (kind < 70) return below(4096);
    return below(64 * 1024);
  }
  std::string content(std::size_t n) {
    std::string text(n, '\0');
    for (std::size_t at = 0; at < n; at += 8) {
      const auto word = random_();
      std::memcpy(text.data() + at, &word, std::min<std::size_t>(8, n - at));
    }
    return text;
  }

  static constexpr const char* kDirectories[] = {"", "/docs", "/docs/old", "/photos"};
  const std::uint64_t seed_ = seed_of_run();
  std::mt19937_64 random_{seed_};
  // What each path ever held, from either side.
  std::map<std::string, std::set<std::size_t>> written_;
  std::optional<SyncNetwork> network_;
  std::optional<SyncNode> a_, b_;
  std::vector<Member> members_;
  TempDir files_;
  int next_file_ = 0;
};

// A fault cuts a transfer: the transfer runs on a thread of its own, the
// fault comes once the transfer has begun (the next `line` in the output
// of the watched member), and after the recovery the members converge and
// keep every change that a push acknowledged.
struct Fault {
  const char* name;
  std::size_t pusher;  // who pushes its backlog: 0 A, 1 B; the other pulls
  bool during_pull;    // the fault comes during the other's pull
  std::size_t watched;
  const char* line;
  void (*fault)(SyncNetwork&, SyncNode& a, SyncNode& b);
  void (*recover)(SyncNetwork&, SyncNode& a, SyncNode& b);
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

// A's daemon starts its keeper anew after a restart.
void restart_keeper_daemon(SyncNode& a) {
  a.restart();
  a.must("keeper_start", nullptr);
}

const Fault kFaults[] = {
    {"BKilledDuringAPull", 0, true, 1, "Pull - share: ", [](SyncNetwork&, SyncNode&, SyncNode& b) { b.crash(); },
     [](SyncNetwork&, SyncNode&, SyncNode& b) { b.restart(); }},
    {"AKilledDuringAPush", 0, false, 0, "Handling a request Push",
     [](SyncNetwork&, SyncNode& a, SyncNode&) { a.crash(); },
     [](SyncNetwork&, SyncNode& a, SyncNode&) { restart_keeper_daemon(a); }},
    {"KeeperStoppedDuringAPush", 1, false, 0, "Handling a request Push",
     [](SyncNetwork&, SyncNode& a, SyncNode&) { a.must("keeper_stop", nullptr); },
     [](SyncNetwork&, SyncNode& a, SyncNode&) { a.must("keeper_start", nullptr); }},
    {"RelayKilledDuringAPush", 1, false, 0, "Handling a request Push",
     [](SyncNetwork& network, SyncNode&, SyncNode&) { network.crash_relay(); },
     [](SyncNetwork& network, SyncNode&, SyncNode&) { network.restart_relay(); }},
    {"NodeOfAKilledDuringAPush", 0, false, 0, "Handling a request Push",
     [](SyncNetwork&, SyncNode& a, SyncNode&) { a.crash_node(); },
     [](SyncNetwork&, SyncNode& a, SyncNode&) { a.must("ipfs_daemon_start", nullptr); }},
};

class ConvergenceUnderFaults : public Convergence, public ::testing::WithParamInterface<Fault> {
 protected:
  // The versions of every file of `m`, recorded as acknowledged.
  void acknowledge(Member& m) {
    for (const auto& [path, size] : files(m)) {
      for (const auto& version : Json::parse(versions(m, path)).value("FilesVersionLsOutput", Json::array())) {
        acknowledged_.insert({path, version["vid"].get<std::string>()});
      }
    }
  }
  // Every acknowledged version is a version of its file on both members.
  void expect_acknowledged_kept() {
    for (auto& m : members_) {
      for (const auto& [path, vid] : acknowledged_) {
        EXPECT_NE(versions(m, path).find(vid), std::string::npos) << m.name << " lost " << path << " " << vid;
      }
    }
  }

  std::set<std::pair<std::string, std::string>> acknowledged_;
};

TEST_P(ConvergenceUnderFaults, NoAcknowledgedChangeIsLost) {
  const auto& fault = GetParam();
  SCOPED_TRACE("ZARNU_SEED=" + std::to_string(seed_));
  ASSERT_NO_FATAL_FAILURE(random_work(10));
  for (auto& m : members_) {
    ASSERT_NO_FATAL_FAILURE(push(m));
    acknowledge(m);
  }
  // A backlog of many changes makes the transfer last.
  auto& pusher = members_[fault.pusher];
  auto& puller = members_[1 - fault.pusher];
  for (int i = 0; i < 24; ++i) {
    auto text = content(i < 2 ? 3 * kMiB : below(64 * 1024));
    const auto relative = "/backlog/b" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(write(pusher, relative, text));
    written_[relative].insert(digest(text));
  }
  if (fault.during_pull) {
    ASSERT_NO_FATAL_FAILURE(push(pusher));
    acknowledge(pusher);
    next_second();
    next_second();
  }
  auto& moving = fault.during_pull ? puller : pusher;
  auto& watched = *members_[fault.watched].node;
  const auto seen = count_of(watched.lines(), fault.line);
  auto transfer = std::async(std::launch::async, [&] {
    try {
      return moving.node->call(fault.during_pull ? "files_pull" : "files_push",
                               path_record(fault.during_pull ? "FilesPull" : "FilesPush", moving.root));
    } catch (const std::exception& e) {
      return std::string("no answer: ") + e.what();
    }
  });
  const bool began = watched.daemon().wait_for_output(fault.line, std::chrono::seconds(60), seen + 1);
  if (began) fault.fault(*network_, *a_, *b_);
  const auto answer = transfer.get();
  ASSERT_TRUE(began) << "the transfer never began";
  std::cout << fault.name << ": the transfer answered " << answer << "\n";
  if (!fault.during_pull && answer == "Success") acknowledge(pusher);
  fault.recover(*network_, *a_, *b_);

  ASSERT_NO_FATAL_FAILURE(random_work(10));
  ASSERT_NO_FATAL_FAILURE(expect_converged());
  expect_acknowledged_kept();
}

INSTANTIATE_TEST_SUITE_P(Faults, ConvergenceUnderFaults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& param) { return std::string(param.param.name); });

// B's own file, not pushed yet, receives A's version of the same path;
// B's next write must not rewrite A's version in place (same vid, other
// bytes on B alone, and a version B's push never sends).
TEST_F(Convergence, AWriteOverAPulledVersionReachesTheOtherMember) {
  auto& a = members_[0];
  auto& b = members_[1];
  ASSERT_NO_FATAL_FAILURE(write(b, "/notes", "B's first notes"));
  next_second();
  ASSERT_NO_FATAL_FAILURE(write(a, "/notes", "A's notes"));
  ASSERT_NO_FATAL_FAILURE(push(a));
  const auto pushed_by_a = versions(a, "/notes");
  next_second();
  next_second();
  ASSERT_NO_FATAL_FAILURE(pull(b));
  ASSERT_EQ(bytes(b, "/notes"), "A's notes");

  ASSERT_NO_FATAL_FAILURE(write(b, "/notes", "B's second notes"));
  ASSERT_NO_FATAL_FAILURE(push(b));
  next_second();
  next_second();
  ASSERT_NO_FATAL_FAILURE(pull(a));
  EXPECT_EQ(bytes(a, "/notes"), "B's second notes");
  EXPECT_EQ(bytes(b, "/notes"), "B's second notes");
  EXPECT_EQ(versions(a, "/notes"), versions(b, "/notes"));
  // A's version is as A pushed it on both.
  const auto a_version = Json::parse(pushed_by_a)["FilesVersionLsOutput"].at(0);
  for (auto* m : {&a, &b}) {
    const auto listed = Json::parse(versions(*m, "/notes"))["FilesVersionLsOutput"];
    EXPECT_NE(std::find(listed.begin(), listed.end(), a_version), listed.end()) << m->name << ": " << listed.dump();
  }
}

TEST_F(Convergence, TwoMembersEndWithTheSameFilesVersionsAndBytes) {
  SCOPED_TRACE("ZARNU_SEED=" + std::to_string(seed_));
  ASSERT_NO_FATAL_FAILURE(random_work(200));
  expect_converged();
}

}  // namespace
}  // namespace zarnu::testing
