// The client store's tree operations on trees of 1,000 to 100,000 entries:
// path lookup, stat and ls, each a fresh connection per database step as
// the daemon runs them. Prints the cost per call against the tree's total
// size (the goal: flat), against path depth (one query per path piece) and
// against directory width (the lookup scans the directory's rows through
// the (parent, kind) index; ls reads them all).
//
// Usage: store_bench [iterations]   (default 200 per measurement)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "protocol/src/client/data/data.h"
#include "protocol/src/client/data/entry.h"
#include "protocol/src/client/files/entries.h"
#include "protocol/src/client/files/tree.h"

namespace {

namespace data = zarnu_protocol::client::data;
namespace files = zarnu_protocol::client::files;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDepth = 16;
constexpr std::uint64_t kFillerPerDir = 100;
const std::vector<std::uint64_t> kWidths = {10, 100, 1000, 10000};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

// Bulk rows for the fixture only, in one transaction: the daemon itself
// never groups writes, but building 100,000 rows one commit at a time
// would measure the disk, not the lookups.
class Builder {
 public:
  Builder() : connection_(open()) {
    if (!connection_.execute_batch("BEGIN").ok()) fail("begin");
  }
  ~Builder() { (void)connection_.execute_batch("COMMIT"); }

  std::uint64_t add(std::uint64_t parent, const std::string& name, data::EntryKind kind) {
    auto e = data::Entry::make(parent, name, kind);
    auto done = connection_.execute(
        "INSERT INTO client_entry (parent, name, crtime, mtime, rtime, kind, size, status) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {e.parent, e.name, e.crtime, e.mtime, e.rtime, data::entry::number(e.kind), e.size,
         data::entry::number(e.status)});
    if (!done) fail(done.error().text());
    ++rows_;
    return connection_.last_insert_rowid();
  }
  std::uint64_t rows() const { return rows_; }

 private:
  static zarnu_common::sqlite::Connection open() {
    auto c = data::open();
    if (!c) fail(c.error().text());
    return std::move(c).value();
  }
  zarnu_common::sqlite::Connection connection_;
  std::uint64_t rows_ = 0;
};

struct Tree {
  std::vector<std::string> depth_paths;  // depth_paths[d - 1]: a directory at depth d
  std::string small_dir;                 // a directory of 100 entries
  std::vector<std::string> wide_dirs;    // one per kWidths, when built
};

// A chain /d1/d2/.../d16, a directory of 100 files, optionally the wide
// directories, and filler directories of 100 files up to `total` rows.
Tree build(std::uint64_t total, bool wide) {
  auto root = files::entries::get("/");
  if (!root) fail(root.error().text());
  Tree tree;
  Builder b;
  std::uint64_t parent = root->id;
  std::string path;
  for (int d = 1; d <= kDepth; ++d) {
    path += "/d" + std::to_string(d);
    parent = b.add(parent, "d" + std::to_string(d), data::EntryKind::Dir);
    tree.depth_paths.push_back(path);
  }
  const auto small = b.add(root->id, "small", data::EntryKind::Dir);
  for (std::uint64_t i = 0; i < 100; ++i) b.add(small, "f" + std::to_string(i), data::EntryKind::File);
  tree.small_dir = "/small";
  if (wide) {
    for (auto width : kWidths) {
      const auto dir = b.add(root->id, "w" + std::to_string(width), data::EntryKind::Dir);
      for (std::uint64_t i = 0; i < width; ++i) b.add(dir, "f" + std::to_string(i), data::EntryKind::File);
      tree.wide_dirs.push_back("/w" + std::to_string(width));
    }
  }
  const auto fill = b.add(root->id, "fill", data::EntryKind::Dir);
  for (std::uint64_t k = 0; b.rows() + 1 < total; ++k) {
    const auto dir = b.add(fill, "g" + std::to_string(k), data::EntryKind::Dir);
    for (std::uint64_t i = 0; i < kFillerPerDir && b.rows() + 1 < total; ++i) {
      b.add(dir, "f" + std::to_string(i), data::EntryKind::File);
    }
  }
  return tree;
}

// Median microseconds per call of `op`.
template <typename F>
double micros(int iterations, F&& op) {
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(iterations));
  for (int i = 0; i < iterations; ++i) {
    const auto start = Clock::now();
    op();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(samples.begin(), samples.begin() + iterations / 2, samples.end());
  return samples[static_cast<std::size_t>(iterations / 2)];
}

void must(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

class WorkDir {
 public:
  explicit WorkDir(const std::string& name)
      : previous_(fs::current_path()),
        dir_(fs::temp_directory_path() / ("zarnu-store-bench-" + std::to_string(::getpid()) + "-" + name)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    auto made = data::init();
    if (!made) fail(made.error().text());
  }
  ~WorkDir() {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

 private:
  fs::path previous_;
  fs::path dir_;
};

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  std::printf("client store: median microseconds per call, %d calls each\n\n", iterations);

  std::printf("against total tree size (depth-8 lookup, stat, ls of 100 entries)\n");
  std::printf("%10s %12s %12s %12s\n", "entries", "lookup", "stat", "ls(100)");
  for (std::uint64_t total : {1000u, 10000u, 100000u}) {
    WorkDir work("size-" + std::to_string(total));
    const Tree tree = build(total, false);
    const auto& probe = tree.depth_paths[7];
    const double lookup = micros(iterations, [&] { must(files::entries::get(probe).ok(), "lookup"); });
    const double stat = micros(iterations, [&] { must(files::stat(probe).ok(), "stat"); });
    const double ls = micros(iterations, [&] { must(files::ls(tree.small_dir).value().size() == 100, "ls"); });
    std::printf("%10llu %12.1f %12.1f %12.1f\n", static_cast<unsigned long long>(total), lookup, stat, ls);
  }

  WorkDir work("shape");
  const Tree tree = build(100000, true);
  std::printf("\nagainst path depth (100,000 entries)\n");
  std::printf("%10s %12s %14s\n", "depth", "lookup", "per piece");
  for (int depth : {1, 2, 4, 8, 16}) {
    const auto& probe = tree.depth_paths[static_cast<std::size_t>(depth - 1)];
    const double lookup = micros(iterations, [&] { must(files::entries::get(probe).ok(), "lookup"); });
    std::printf("%10d %12.1f %14.1f\n", depth, lookup, lookup / (depth + 1));
  }

  std::printf("\nagainst directory width (100,000 entries; lookup of the last child)\n");
  std::printf("%10s %12s %12s %16s\n", "width", "lookup", "ls", "ls per entry");
  for (std::size_t i = 0; i < kWidths.size(); ++i) {
    const auto& dir = tree.wide_dirs[i];
    const auto last = dir + "/f" + std::to_string(kWidths[i] - 1);
    const int rounds = kWidths[i] >= 10000 ? std::max(1, iterations / 10) : iterations;
    const double lookup = micros(rounds, [&] { must(files::entries::get(last).ok(), "lookup"); });
    const double ls = micros(rounds, [&] { must(files::ls(dir).value().size() == kWidths[i], "ls"); });
    std::printf("%10llu %12.1f %12.1f %16.3f\n", static_cast<unsigned long long>(kWidths[i]), lookup, ls,
                ls / static_cast<double>(kWidths[i]));
  }
  return 0;
}
