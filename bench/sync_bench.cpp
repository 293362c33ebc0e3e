// Push and pull of changes between two daemons, each with its
// Kubo-compatible node, inside a network namespace of the benchmark's own
// (as the black-box tests run them): the creator keeps its share with its
// own keeper; the second daemon is made a member with the rows a join
// writes. The member holds N versions (rows written straight into its
// store, with made-up CIDs: pull never fetches content), pushes them, and
// the creator pulls them. Then one more version, pushed, and the creator
// pulling every 250 ms until it has arrived.
//
// Beside it: SQLite commits per second on the same disk (one row per
// transaction, the store's own way of writing), which bounds both sides:
// a push writes one sender-key state per event, a pull a version, an
// author, a record and more per event.
//
// Goals: push ≥ commits/s ÷ 3 events/s, pull ≥ commits/s ÷ 5 events/s, the
// last change pulled within 2 s of the push's Success.
//
// Usage: sync_bench [versions]   (default 1000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/src/random.h"
#include "common/src/sqlite.h"
#include "tests/blackbox/sync_network.h"

namespace {

using Clock = std::chrono::steady_clock;
using zarnu::testing::path_record;
using zarnu::testing::SyncNetwork;
using zarnu::testing::SyncNode;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename R>
auto must(R result, const char* what) {
  if (!result.ok()) fail(std::string(what) + ": " + result.error().text());
  return std::move(*result);
}

// Single-row transactions per second in a database file in `dir`.
double commits_per_second(const std::filesystem::path& dir) {
  const auto path = (dir / "commits.db").string();
  auto db = must(zarnu_common::sqlite::Connection::open(path), "open");
  must(db.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB)"), "create");
  const int n = 300;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) must(db.execute("INSERT INTO t (v) VALUES (?)", {std::string(200, 'x')}), "insert");
  return n / seconds_since(start);
}

// `n` files of one version each under the directory `dir_name`, status
// Sync, content flushed (made-up CIDs).
void write_versions(SyncNode& node, const std::string& dir_name, int n, const std::string& prefix) {
  auto data = node.data();
  auto dir = must(data.query_one("SELECT id FROM client_entry WHERE name = ? AND kind = 1", {dir_name},
                                 [](zarnu_common::sqlite::Row& r) { return r.u64(0); }),
                  "mount");
  if (!dir) fail("no directory " + dir_name);
  must(data.execute_batch("BEGIN"), "begin");
  const auto now = static_cast<std::uint64_t>(std::time(nullptr)) - 2;
  for (int i = 0; i < n; ++i) {
    const auto name = prefix + std::to_string(i);
    const auto id = must(data.execute("INSERT INTO client_entry (parent, name, crtime, mtime, rtime, kind, size, "
                                      "status) VALUES (?, ?, ?, ?, 0, 0, 100, 0)",
                                      {*dir, name, now, now}),
                         "entry");
    (void)id;
    auto eid =
        must(data.query_one("SELECT last_insert_rowid()", {}, [](zarnu_common::sqlite::Row& r) { return r.u64(0); }),
             "rowid");
    const auto key = zarnu_common::random_array<32>();
    must(data.execute("INSERT INTO client_version (vid, eid, cid, key, size, aid, timestamp) VALUES (?, ?, ?, ?, 100, "
                      "0, ?)",
                      {name.substr(0, 2) + zarnu_common::uuid_text(zarnu_common::random_uuid_v4()).substr(0, 6), *eid,
                       "bafk-" + name, key, now}),
         "version");
  }
  must(data.execute_batch("COMMIT"), "commit");
}

std::uint64_t pulled(SyncNode& node) {
  auto data = node.data();
  auto n = must(data.query_one("SELECT count(*) FROM client_version WHERE aid != 0", {},
                               [](zarnu_common::sqlite::Row& r) { return r.u64(0); }),
                "count");
  return n ? *n : 0;
}

void wait_for_the_next_second() {
  const auto start = std::time(nullptr);
  while (std::time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

int main(int argc, char** argv) {
  const int versions = argc > 1 ? std::atoi(argv[1]) : 1000;
  try {
    SyncNetwork network;
    SyncNode creator(network);
    SyncNode member(network);
    const auto commits = commits_per_second(member.dir());
    const auto sid = zarnu::testing::create_share(creator, "/photos");
    zarnu::testing::add_member(creator, member, sid, "/shared/photos");
    write_versions(member, "photos", versions, "f");
    // The share loads (keeper record, connections, credential) before the
    // clock starts: a pull of nothing.
    member.must("files_pull", path_record("FilesPull", "/shared/photos"));
    creator.must("files_pull", path_record("FilesPull", "/photos"));

    auto start = Clock::now();
    member.must("files_push", path_record("FilesPush", "/shared/photos"));
    const double push_seconds = seconds_since(start);
    wait_for_the_next_second();
    start = Clock::now();
    creator.must("files_pull", path_record("FilesPull", "/photos"));
    const double pull_seconds = seconds_since(start);
    if (pulled(creator) != static_cast<std::uint64_t>(versions)) fail("not every change was pulled");

    write_versions(member, "photos", 1, "last");
    member.must("files_push", path_record("FilesPush", "/shared/photos"));
    start = Clock::now();
    while (pulled(creator) != static_cast<std::uint64_t>(versions) + 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      creator.must("files_pull", path_record("FilesPull", "/photos"));
      if (seconds_since(start) > 30) fail("the last change never arrived");
    }
    const double latency = seconds_since(start);

    const double push_rate = versions / push_seconds;
    const double pull_rate = versions / pull_seconds;
    std::printf("SQLite commits on this disk   %8.0f /s\n", commits);
    std::printf("push of %d versions         %8.0f events/s  (%.2f s; goal >= %.0f)  %s\n", versions, push_rate,
                push_seconds, commits / 3, push_rate >= commits / 3 ? "ok" : "BELOW GOAL");
    std::printf("pull of %d versions         %8.0f events/s  (%.2f s; goal >= %.0f)  %s\n", versions, pull_rate,
                pull_seconds, commits / 5, pull_rate >= commits / 5 ? "ok" : "BELOW GOAL");
    std::printf("push Success -> last pulled   %8.2f s  (goal <= 2 s)  %s\n", latency,
                latency <= 2 ? "ok" : "ABOVE GOAL");
  } catch (const std::exception& e) {
    fail(e.what());
  }
  return 0;
}
