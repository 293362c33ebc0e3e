/*
 * Drives the entry tree through its public calls and then checks the stored rows with raw SQL,
 * since removed entries, statuses and old versions can't be seen through paths. Most tests start
 * from root(), whose first lookup creates the root row, build a small tree and compare rows before
 * and after one operation. Raw statements also set up states the calls would not produce, such as
 * cycles, far timestamps and a failing disk. The last fixture starts from tables without the
 * record of collected versions and checks what the first data::init() adds to it, judged by
 * whether a later flush overwrites a version or makes a new one.
 */
#include "protocol/src/client/files/entries.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <thread>

#include "protocol/src/client/data/sync.h"
#include "protocol/tests/client/data/store_fixture.h"

namespace zarnu_protocol::testing {
namespace {

namespace data = client::data;
namespace entries = client::files::entries;
using data::Entry;
using data::EntryKind;
using data::EntryStatus;
using data::Version;

class EntriesTest : public StoreTest {
 protected:
  Entry root() { return must(entries::get("/")); }
  Entry dir(const Entry& parent, const std::string& name) { return must(entries::create_dir(parent.id, name)); }
  Entry file(const Entry& parent, const std::string& name) { return must(entries::create_file(parent.id, name)).first; }
  Entry at(const std::string& path) { return must(entries::get(path)); }
  // The row as stored, live or not.
  Entry row(std::uint64_t id) {
    auto r = data::entry::select_stored(id);
    EXPECT_TRUE(r.ok() && r->has_value());
    return r.ok() && r->has_value() ? **r : Entry{};
  }
  std::vector<Version> versions(std::uint64_t eid) {
    // There is no ORDER BY, so callers compare a whole list just where one version is expected,
    // and otherwise look versions up by vid or check them all alike.
    auto c = raw();
    auto r = c.query_all("SELECT vid, eid, cid, key, size, aid, timestamp FROM client_version WHERE eid = ?", {eid},
                         Version::from_row);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<Version>{};
  }
  // The statement must have exactly one placeholder, which gets `id`. ASSERT_TRUE leaves this
  // helper alone, not the calling test, which goes on with the row unchanged.
  void set(const char* sql, std::uint64_t id) {
    auto c = raw();
    ASSERT_TRUE(c.execute(sql, {id}).ok()) << sql;
  }
  template <typename T, typename E>
  T must(zarnu_common::Result<T, E> r) {
    // ASSERT macros need a void function, so a failure is recorded here and then thrown to stop
    // the test before it uses a value that isn't there.
    EXPECT_TRUE(r.ok()) << error_text(r);
    if (!r.ok()) throw std::runtime_error(r.error().text());
    return std::move(r).value();
  }
  static std::string name_of(const std::optional<Entry>& e) { return e ? e->name : "-"; }
};

TEST_F(EntriesTest, FirstLookupMakesOneRoot) {
  auto found = entries::find("/");
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->parent && found->entry);
  // The root counts as its own parent in a lookup, although its stored parent is 0. The name found
  // is empty as well, because the path has no last component, while the row is called ROOT.
  EXPECT_EQ(*found->parent, *found->entry);
  EXPECT_EQ(found->name, "");
  const Entry& r = *found->entry;
  EXPECT_EQ(r.name, "ROOT");
  EXPECT_EQ(r.parent, 0u);
  EXPECT_EQ(r.kind, EntryKind::Root);
  EXPECT_EQ(r.status, EntryStatus::Sync);
  EXPECT_EQ(r.rtime, 0u);
  ASSERT_TRUE(entries::find("").ok());
  EXPECT_EQ(count("client_entry"), 1u);
}

TEST_F(EntriesTest, ConcurrentFirstLookupsMakeOneRoot) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each writes its own element and nothing needs a lock or can
  // be reallocated under them.
  std::vector<std::uint64_t> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&ids, i] {
      // /a does not exist, so the lookup succeeds with the root as parent and no entry; that is
      // enough to make each thread need the root.
      auto r = entries::find("/a");
      ids[i] = r.ok() && r->parent ? r->parent->id : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count("client_entry WHERE kind = 2"), 1u);
  for (auto id : ids) EXPECT_EQ(id, ids[0]);
  // A failed lookup leaves 0, and eight zeros would pass the equality check above.
  EXPECT_NE(ids[0], 0u);
}

TEST_F(EntriesTest, PathResolution) {
  const auto r = root();
  const auto a = dir(r, "a");
  dir(a, "b");
  file(r, "f");
  // Rows of these names, which no path may reach.
  dir(r, ".");
  dir(r, "..");
  // A "-" stands for a missing side. /a/x has the parent a but no entry; /a/x/y has neither, since
  // its parent is what is missing; /f/x has neither because f is a file and can't hold anything.
  struct Case {
    const char* path;
    const char* parent;
    const char* entry;
  };
  const Case cases[] = {
      {"/", "ROOT", "ROOT"}, {"", "ROOT", "ROOT"}, {"///", "ROOT", "ROOT"}, {"/a/b", "a", "b"}, {"//a///b/", "a", "b"},
      {"a/b", "a", "b"},     {"/a/x", "a", "-"},   {"/a/x/y", "-", "-"},    {"/x/b", "-", "-"}, {"/f/x", "-", "-"},
  };
  for (const auto& k : cases) {
    auto found = entries::find(k.path);
    ASSERT_TRUE(found.ok()) << k.path;
    EXPECT_EQ(name_of(found->parent), k.parent) << k.path;
    EXPECT_EQ(name_of(found->entry), k.entry) << k.path;
  }
  EXPECT_EQ(must(entries::find("//a///x/")).name, "x");
  // "." and ".." are no names, wherever they stand.
  for (const char* path : {"/.", "/..", ".", "/a/./b", "/a/../a", "/a/b/..", "/a/b/.", "./a", "/a/.//"}) {
    auto found = entries::find(path);
    ASSERT_FALSE(found.ok()) << path;
    EXPECT_EQ(found.error().text(), std::string("[E30217] invalid name `") + path + "`");
  }
  EXPECT_EQ(entries::get("/a/b/.").error().text(), "[E30217] invalid name `/a/b/.`");
  EXPECT_EQ(entries::get_parent("/a/b/..").error().text(), "[E30217] invalid name `/a/b/..`");
  auto missing = entries::get("/x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "[E30203] entry not found `/x`");
  EXPECT_EQ(at("/a/b").parent, a.id);
  // The last component need not exist for get_parent, which is how a caller finds where to create
  // it. For /x/y/ the parent itself is missing, and the error repeats the path as given, trailing
  // slash included.
  EXPECT_EQ(must(entries::get_parent("/x")).id, r.id);
  EXPECT_EQ(must(entries::get_parent("/a/b")).id, a.id);
  auto no_parent = entries::get_parent("/x/y/");
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().text(), "[E30203] entry not found `/x/y/`");
}

TEST_F(EntriesTest, RemovedEntriesAreGoneFromPathsButStay) {
  const auto r = root();
  const auto a = dir(r, "a");
  ASSERT_TRUE(entries::remove(a).ok());
  EXPECT_FALSE(entries::get("/a").ok());
  const auto again = dir(r, "a");
  // The removed row keeps its id and name, so the new directory is a second row and lookups must
  // pass over the first.
  EXPECT_NE(again.id, a.id);
  EXPECT_EQ(at("/a").id, again.id);
  EXPECT_EQ(row(a.id).status, EntryStatus::Del);
}

TEST_F(EntriesTest, GetPath) {
  const auto r = root();
  const auto a = dir(r, "a");
  const auto b = dir(a, "b");
  const auto gone = dir(r, "gone");
  const auto under = dir(gone, "under");
  ASSERT_TRUE(entries::remove(gone).ok());
  EXPECT_EQ(must(entries::get_path(r.id)), "/");
  EXPECT_EQ(must(entries::get_path(b.id)), "/a/b");
  // Four ways to have no path: removed itself, live but below a removed directory, the 0 that
  // stands above the root, and an id with no row.
  for (std::uint64_t id : {gone.id, under.id, std::uint64_t{0}, std::uint64_t{999}}) {
    auto p = entries::get_path(id);
    ASSERT_FALSE(p.ok()) << id;
    EXPECT_EQ(p.error().text(), "[E30201] data inconsistency error");
  }
  // A cycle left in older data ends the walk instead of looping.
  auto c = raw();
  // a now hangs under b, which hangs under a, so the walk upwards from b would never meet the
  // root.
  ASSERT_TRUE(c.execute("UPDATE client_entry SET parent = ? WHERE id = ?", {b.id, a.id}).ok());
  EXPECT_EQ(entries::get_path(b.id).error().text(), "[E30201] data inconsistency error");
}

TEST_F(EntriesTest, CreatedFilesAndDirectories) {
  const auto r = root();
  auto [f, v] = must(entries::create_file(r.id, "f"));
  EXPECT_EQ(f.kind, EntryKind::File);
  EXPECT_EQ(f.status, EntryStatus::Add);
  EXPECT_EQ(f.size, 0u);
  EXPECT_EQ(row(f.id), f);
  EXPECT_EQ(v.eid, f.id);
  // The first version is a placeholder without content: no cid, size 0 and aid 0. The first flush
  // fills it in place, so a new file needs no special case when it is opened.
  EXPECT_EQ(v.cid, "");
  EXPECT_EQ(v.size, 0u);
  EXPECT_EQ(v.aid, 0u);
  ASSERT_EQ(v.vid.size(), 8u);
  EXPECT_TRUE(
      std::all_of(v.vid.begin(), v.vid.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
  EXPECT_EQ(versions(f.id), std::vector<Version>{v});
  const auto d = dir(r, "d");
  EXPECT_EQ(d.kind, EntryKind::Dir);
  // A directory has no content to flush and so no version, and it starts as Sync where a file
  // starts as Add.
  EXPECT_EQ(d.status, EntryStatus::Sync);
  EXPECT_TRUE(versions(d.id).empty());
  const auto second = must(entries::new_version(f));
  EXPECT_NE(second.vid, v.vid);
  // A new version gets its own key along with its own vid, so two contents of one file are not
  // sealed under the same key.
  EXPECT_NE(second.key, v.key);
}

TEST_F(EntriesTest, CopyTakesTheCurrentVersionAndTheLiveSubtree) {
  const auto r = root();
  const auto src = dir(r, "src");
  auto [f, first] = must(entries::create_file(src.id, "f"));
  ASSERT_TRUE(entries::update(f, first, 11, "cid-1").ok());
  f = at("/src/f");
  // The first version already has cid-1, so the statement below, which looks for an empty cid,
  // hits just this one. Moving its stamp 100 seconds ahead makes it the current version even if
  // both were made in the same second.
  const auto newer = must(entries::new_version(f));
  set("UPDATE client_version SET timestamp = timestamp + 100, cid = 'cid-2', size = 22 WHERE vid IS NOT NULL AND eid = "
      "? AND cid = ''",
      f.id);
  const auto sub = dir(src, "sub");
  file(sub, "deep");
  const auto gone = file(src, "gone");
  ASSERT_TRUE(entries::remove(gone).ok());

  // The entry passed to copy plays two parts: its id says what to copy and its name says what the
  // copy is called.
  auto named = src;
  named.name = "dst";
  ASSERT_TRUE(entries::copy(r.id, named).ok());
  const auto dst = at("/dst");
  EXPECT_NE(dst.id, src.id);
  EXPECT_EQ(dst.crtime, src.crtime);
  EXPECT_FALSE(entries::get("/dst/gone").ok());
  EXPECT_TRUE(entries::get("/dst/sub/deep").ok());
  const auto copied = at("/dst/f");
  EXPECT_EQ(copied.status, f.status);
  EXPECT_EQ(copied.size, f.size);
  EXPECT_EQ(copied.mtime, f.mtime);
  const auto copies = versions(copied.id);
  ASSERT_EQ(copies.size(), 1u);  // older versions stay behind
  // vid is unique across the table, so the copy needs a fresh one. The cid is shared with the
  // source, and the key has to be the same too, or the copied file could not open that content.
  EXPECT_NE(copies[0].vid, newer.vid);
  EXPECT_EQ(copies[0].cid, "cid-2");
  EXPECT_EQ(copies[0].key, newer.key);
  EXPECT_EQ(copies[0].size, 22u);

  // A file without a current version cannot be copied.
  const auto bare = must(entries::save_inner(Entry::make(r.id, "bare", EntryKind::Dir))).first;
  set("UPDATE client_entry SET kind = 0 WHERE id = ?", bare.id);
  auto broken = entries::copy(r.id, row(bare.id));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text(), "[E30201] data inconsistency error");
}

TEST_F(EntriesTest, RefusedCopiesAndMoves) {
  const auto r = root();
  const auto a = dir(r, "a");
  const auto b = dir(a, "b");
  const auto c = dir(b, "c");
  const auto f = file(a, "f");
  const auto other = dir(r, "other");
  using Op = client::files::Result<zarnu_common::Unit> (*)(std::uint64_t, const Entry&);
  struct Case {
    const char* what;
    Op op;
    std::uint64_t parent;
    Entry entry;
    const char* error;  // nullptr: allowed
  };
  const char* kSubtree = "[E30212] cannot copy or move an entry into its own subtree";
  const char* kRoot = "[E30213] cannot copy or move the root";
  // The cases run in order on one store. Moving c up to the root comes after the cases that use c
  // as a grandchild of a; earlier, it would take c out of the subtree and those would no longer be
  // refused.
  const Case cases[] = {
      {"copy into itself", entries::copy, a.id, a, kSubtree},
      {"copy into a child", entries::copy, b.id, a, kSubtree},
      {"copy into a grandchild", entries::copy, c.id, a, kSubtree},
      {"move into a grandchild", entries::move_, c.id, a, kSubtree},
      {"move into itself", entries::move_, a.id, a, kSubtree},
      {"move the root", entries::move_, other.id, r, kRoot},
      {"copy the root", entries::copy, other.id, r, kRoot},
      {"copy the root to the root", entries::copy, r.id, r, kRoot},
      {"copy beside itself", entries::copy, r.id, a, nullptr},
      {"move up", entries::move_, r.id, c, nullptr},
      {"move a file elsewhere", entries::move_, other.id, f, nullptr},
  };
  for (const auto& k : cases) {
    const auto before = count("client_entry");
    auto done = k.op(k.parent, k.entry);
    if (k.error == nullptr) {
      EXPECT_TRUE(done.ok()) << k.what << ": " << error_text(done);
    } else {
      ASSERT_FALSE(done.ok()) << k.what;
      EXPECT_EQ(done.error().text(), k.error) << k.what;
      // A refusal must come before the first row is written; a subtree copied in part would show
      // up as a higher count.
      EXPECT_EQ(count("client_entry"), before) << k.what;
    }
  }
  // Checked by id, because the copy beside itself has put another entry named a under the root.
  EXPECT_EQ(must(entries::get_path(a.id)), "/a");
  EXPECT_EQ(row(r.id).parent, 0u);
  EXPECT_EQ(must(entries::get_path(c.id)), "/c");
}

TEST_F(EntriesTest, MoveKeepsIdAndVersionsAndMarksMod) {
  const auto r = root();
  const auto d = dir(r, "d");
  auto [f, v] = must(entries::create_file(r.id, "f"));
  // One call both renames and moves: the new name travels in the entry, the new directory in the
  // first argument.
  auto renamed = f;
  renamed.name = "g";
  ASSERT_TRUE(entries::move_(d.id, renamed).ok());
  const auto moved = at("/d/g");
  EXPECT_EQ(moved.id, f.id);
  EXPECT_EQ(moved.status, EntryStatus::Mod);  // also from Add
  EXPECT_EQ(versions(f.id), std::vector<Version>{v});
  EXPECT_FALSE(entries::get("/f").ok());
}

// The new version a flush makes lands with the rest of its record or not
// at all: an empty one left behind would become the file's current one.
TEST_F(EntriesTest, AFailedFlushLeavesNoNewVersionBehind) {
  auto [f, v] = must(entries::create_file(root().id, "f"));
  // The first flush fills version v in place. It has to run before the trigger exists, which would
  // make it fail too.
  ASSERT_TRUE(entries::update(f, v, 10, "bafy-1").ok());
  {
    auto c = raw();
    // The trigger aborts the write of the entry's size. If the new version were inserted outside
    // the same transaction, it would survive this and the count below would be 2.
    ASSERT_TRUE(c.execute_batch("CREATE TRIGGER full BEFORE UPDATE OF size ON client_entry"
                                " BEGIN SELECT RAISE(ABORT, 'disk full'); END;")
                    .ok());
  }
  EXPECT_FALSE(entries::update(f, v, 20, "bafy-2", true).ok());
  const auto held = versions(f.id);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].cid, "bafy-1");
}

// A member may stamp a version at the store's last second; a flush after
// it still lands, stamped there too.
TEST_F(EntriesTest, AFlushAfterAVersionAtTheLastSecondLands) {
  auto [f, v] = must(entries::create_file(root().id, "f"));
  set("UPDATE client_version SET timestamp = 9223372036854775807, cid = 'far' WHERE eid = ?", f.id);
  // The stored stamp is 2^63 - 1, the largest integer SQLite holds. A stamp one past the newest
  // would overflow, and one from the clock would leave the new version behind the far one, so it
  // must stop at the same value.
  const auto mine = must(entries::new_version(f));
  ASSERT_TRUE(entries::update(f, mine, 10, "bafy").ok());
  const auto held = versions(f.id);
  ASSERT_EQ(held.size(), 2u);
  for (const auto& version : held) EXPECT_EQ(version.timestamp, 9223372036854775807u) << version.cid;
}

// Runs `body` on a thread with a small stack, as secondary threads have on
// some systems: a walk that recursed once per level of a deep tree would
// overflow it.
template <typename F>
void on_small_stack(F body) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the function pointer pthread_create wants, and `body`
  // travels as the argument. It lives in this frame, which is sound because the join comes before
  // the return. An exception that left `body` would end the process.
  auto run = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attr, run, &body), 0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
}

// A pull makes every directory a member's path names, so a tree can be
// thousands of levels deep: copying, pushing (its marking) and removing it
// must not recurse once per level.
TEST_F(EntriesTest, DeepTreesAreCopiedMarkedAndRemoved) {
  constexpr std::uint64_t kDepth = 700, kFirst = 100000;
  const auto top = dir(root(), "deep");
  {
    auto c = raw();
    // Row i gets the id 100000 + i and the row before it as parent: 100001 hangs under `top`,
    // 100002 under 100001, down to 100700. One statement builds the chain without 700 calls.
    ASSERT_TRUE(c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
                          " INSERT INTO client_entry(id, parent, name, crtime, mtime, rtime, kind, size, status)"
                          " SELECT ? + i, CASE WHEN i = 1 THEN ? ELSE ? + i - 1 END, 'd', 0, 0, 0, ?, 0, ? FROM n",
                          {kDepth, kFirst, top.id, kFirst, data::entry::number(EntryKind::Dir),
                           data::entry::number(EntryStatus::Add)})
                    .ok());
  }
  // The copy is made first, while `top` is live, so it can be looked up after the original is
  // removed.
  on_small_stack([&] {
    auto named = top;
    named.name = "copy";
    EXPECT_TRUE(entries::copy(root().id, named).ok());
    EXPECT_TRUE(entries::sync(top).ok());
    EXPECT_TRUE(entries::remove(top).ok());
  });
  std::string below;
  for (std::uint64_t i = 0; i < kDepth; ++i) below += "/d";
  // The path has 700 components below the copy, so the lookup succeeds only if no level was lost.
  EXPECT_TRUE(entries::get("/copy" + below).ok());
  EXPECT_EQ(row(kFirst + kDepth).status, EntryStatus::Del);
  EXPECT_NE(row(kFirst + kDepth).rtime, 0u);
  auto c = raw();
  // The copy's rows may also have ids above 100000, but they are live. A count of exactly 700 says
  // that the removal reached the whole chain and stayed out of the copy.
  auto marked = c.query_one("SELECT count(*) FROM client_entry WHERE id > ? AND status = ?",
                            {kFirst, data::entry::number(EntryStatus::Del)},
                            [](zarnu_common::sqlite::Row& r) { return r.u64(0); });
  ASSERT_TRUE(marked.ok());
  EXPECT_EQ(marked->value_or(0), kDepth);
}

TEST_F(EntriesTest, UpdateStatusTransitions) {
  const auto r = root();
  struct Case {
    EntryStatus before;
    EntryStatus after;
  };
  // A file not pushed yet stays Add however often it is flushed, a pushed one becomes Mod, and a
  // removed one stays Del, so a late flush of an open file does not bring it back.
  const Case cases[] = {{EntryStatus::Add, EntryStatus::Add},
                        {EntryStatus::Sync, EntryStatus::Mod},
                        {EntryStatus::Mod, EntryStatus::Mod},
                        {EntryStatus::Del, EntryStatus::Del}};
  int n = 0;
  for (const auto& k : cases) {
    auto [f, v] = must(entries::create_file(r.id, "f" + std::to_string(n++)));
    // The stored row decides; the caller's copy is the one from when the
    // file was opened, here always Add.
    if (k.before == EntryStatus::Del) {
      // Removed by the real call and not by setting the status, so that rtime is set as well and
      // the check below can see that a flush leaves it alone.
      ASSERT_TRUE(entries::remove(f).ok());
    } else {
      auto c = raw();
      ASSERT_TRUE(
          c.execute("UPDATE client_entry SET status = ? WHERE id = ?", {data::entry::number(k.before), f.id}).ok());
    }
    const auto removed_at = row(f.id).rtime;
    ASSERT_TRUE(entries::update(f, v, 1234, "bafy").ok());
    const auto stored = row(f.id);
    EXPECT_EQ(stored.status, k.after) << data::entry::debug_name(k.before);
    EXPECT_EQ(stored.size, 1234u);
    EXPECT_EQ(stored.rtime, removed_at);
    const auto after = versions(f.id);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].cid, "bafy");
    EXPECT_EQ(after[0].size, 1234u);
    // Entry and version carry the same second; the entry's mtime thus tells when its current
    // version was flushed.
    EXPECT_EQ(after[0].timestamp, stored.mtime);
  }
}

TEST_F(EntriesTest, RemoveMarksTheLiveSubtree) {
  const auto r = root();
  const auto a = dir(r, "a");
  const auto b = dir(a, "b");
  const auto f = file(b, "f");
  const auto earlier = file(a, "earlier");
  set("UPDATE client_entry SET rtime = 7, status = 2 WHERE id = ?", earlier.id);
  ASSERT_TRUE(entries::remove(a).ok());
  for (auto id : {a.id, b.id, f.id}) {
    EXPECT_EQ(row(id).status, EntryStatus::Del);
    EXPECT_NE(row(id).rtime, 0u);
  }
  // An entry removed earlier keeps its own removal time of 7; the walk takes in live entries and
  // does not stamp it again.
  EXPECT_EQ(row(earlier.id).rtime, 7u);
  EXPECT_EQ(versions(f.id).size(), 1u);  // versions stay

  ASSERT_TRUE(entries::remove(r).ok());
  // Removing the root leaves no live one, so the next lookup makes another with a new id and
  // nothing under it. The old root's row stays, which is why the count asks for rtime 0.
  const auto fresh = root();
  EXPECT_NE(fresh.id, r.id);
  EXPECT_EQ(count("client_entry WHERE kind = 2 AND rtime == 0"), 1u);
  EXPECT_TRUE(must(data::entry::select_by_parent(fresh.id)).empty());
}

TEST_F(EntriesTest, SyncMarksEverythingBelowButNotTheDirectoryItself) {
  const auto r = root();
  const auto a = dir(r, "a");
  const auto f = file(a, "f");
  const auto sub = dir(a, "sub");
  const auto deep = file(sub, "deep");
  const auto gone = dir(a, "gone");
  const auto in_gone = file(gone, "x");
  ASSERT_TRUE(entries::remove(gone).ok());
  set("UPDATE client_entry SET status = 3 WHERE id = ?", a.id);
  set("UPDATE client_entry SET status = 3 WHERE id = ?", sub.id);
  // Both directories were set to Mod first. The one passed in keeps that, while `sub` below it
  // becomes Sync, as do the removed directory and the file in it: unlike remove, this walk
  // includes removed rows.
  ASSERT_TRUE(entries::sync(a).ok());
  EXPECT_EQ(row(a.id).status, EntryStatus::Mod);
  for (auto id : {f.id, sub.id, deep.id, gone.id, in_gone.id}) EXPECT_EQ(row(id).status, EntryStatus::Sync) << id;

  const auto lone = file(r, "lone");
  const auto other = file(r, "other");
  // For a file there is nothing below, so the entry itself is marked, and its sibling must stay
  // Add.
  ASSERT_TRUE(entries::sync(row(lone.id)).ok());
  EXPECT_EQ(row(lone.id).status, EntryStatus::Sync);
  EXPECT_EQ(row(other.id).status, EntryStatus::Add);
}

TEST_F(EntriesTest, PulledVersions) {
  const auto r = root();
  const auto f = file(r, "f");
  // Sizes are parameters because the checks turn on them: a uid of 16 bytes names an author, and a
  // key must have 32 bytes.
  auto change = [](const std::string& vid, std::size_t uid_size, std::size_t key_size) {
    client::messages::Change c;
    c.set_path("/share/f");
    c.set_vid(vid);
    c.set_cid("bafy-" + vid);
    c.set_key(std::string(key_size, 'k'));
    c.set_size(42);
    c.set_uid(std::string(uid_size, 'u'));
    c.set_timestamp(1000);
    return c;
  };
  ASSERT_TRUE(entries::add_version_inner(f.id, change("p1", 16, 32)).ok());
  ASSERT_TRUE(entries::add_version_inner(f.id, change("p2", 16, 32)).ok());
  ASSERT_TRUE(entries::add_version_inner(f.id, change("p3", 15, 32)).ok());
  // p1 and p2 have the same uid and share one author row. The 15-byte uid of p3 makes no author,
  // yet its version is still stored, with aid 0.
  EXPECT_EQ(count("client_author"), 1u);
  std::map<std::string, Version> by_vid;
  for (auto& v : versions(f.id)) by_vid[v.vid] = v;
  EXPECT_EQ(by_vid["p1"].aid, 1u);
  EXPECT_EQ(by_vid["p2"].aid, 1u);
  EXPECT_EQ(by_vid["p3"].aid, 0u);
  EXPECT_EQ(by_vid["p1"].cid, "bafy-p1");
  EXPECT_EQ(by_vid["p1"].size, 42u);
  // The stamp is the one the change carries, not the time of the pull, so versions keep the order
  // in which members made them.
  EXPECT_EQ(by_vid["p1"].timestamp, 1000u);
  EXPECT_EQ(row(f.id).status, EntryStatus::Add);  // the entry row is not touched

  auto again = entries::add_version_inner(f.id, change("p1", 16, 32));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "[E30200] UNIQUE constraint failed: client_version.vid");

  auto short_key = entries::add_version_inner(f.id, change("p4", 16, 31));
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.error().text(), "[E30214] version key is not 32 bytes");
  auto new_author_short_key = change("p5", 16, 33);
  new_author_short_key.set_uid(std::string(16, 'n'));
  EXPECT_FALSE(entries::add_version_inner(f.id, new_author_short_key).ok());
  // The uid of p5 is new, so an author row written before the key was refused, and not rolled
  // back, would make this 2.
  EXPECT_EQ(count("client_author"), 1u);
  EXPECT_EQ(versions(f.id).size(), 4u);  // three pulled and the file's own
}

// A store from before the record of collected versions kept a push mark
// per share (the newest stamp a push collected) and, from before the
// marks, only the shares' sync times. Its first open by this code counts
// as collected every version those covered, and no other; later opens
// leave the record alone.
class OlderStoreTest : public EntriesTest {
 protected:
  // Keeps the base fixture from setting up the tables, so that the data::init() in the test is the
  // first open this store sees.
  bool init_tables() const override { return false; }

  void SetUp() override {
    EntriesTest::SetUp();
    auto c = raw();
    for (const std::string* batch :
         {&data::schema::kAuthor, &data::schema::kDistribution, &data::schema::kEntry, &data::schema::kIdentity,
          &data::schema::kPass, &data::schema::kShare, &data::schema::kSync, &data::schema::kVersion}) {
      ASSERT_TRUE(c.execute_batch(*batch).ok());
    }
  }
  // A share rooted at `eid` with the sync time its last push left; `mark`,
  // when not 0, is its push mark.
  void share(std::uint8_t id, std::uint64_t eid, std::uint64_t sync_time, std::uint64_t mark) {
    auto c = raw();
    // The first byte is `id` and the rest are zero, so the test can name share a again later as
    // {1}.
    const std::array<std::uint8_t, 32> sid{id};
    ASSERT_TRUE(c.execute("INSERT INTO client_share (sid, master, user, first_distr, my_distr, eid, crtime, sync_time)"
                          " VALUES (?, randomblob(32), randomblob(32), randomblob(32), randomblob(32), ?, 1, ?)",
                          {sid, eid, sync_time})
                    .ok());
    if (mark != 0) {
      ASSERT_TRUE(data::sync::replace({sid, data::sync::kPushMark, mark}).ok());
    }
  }
};

TEST_F(OlderStoreTest, ItsFirstOpenCountsWhatItsMarksAndPushesCovered) {
  constexpr std::uint64_t kMark = 1'700'000'000;    // share a's push mark
  constexpr std::uint64_t kSynced = 1'700'100'000;  // share b's sync time, pushed before the marks
  const auto a = dir(root(), "a");
  const auto b = dir(root(), "b");
  const auto b_sub = dir(b, "sub");
  const auto c_dir = dir(root(), "c");
  share(1, a.id, kMark - 1, kMark);
  share(2, b.id, kSynced, 0);
  share(3, c_dir.id, 0, 0);
  // A mark covers stamps up to and including its own, wherever the file is now. A share without a
  // mark goes by the flush time of files at or below its root, up to one second past the sync
  // time: kSynced + 1 is covered, kSynced + 50 is not. An older version has no flush time of its
  // own, so it counts as collected. One without a cid has no content that a push could have
  // collected.
  struct Case {
    const char* name;
    Entry parent;
    std::uint64_t stamp;
    std::uint64_t mtime;  // the entry's: when its current version was last flushed
    const char* cid;
    bool older;     // a later version of the file follows it
    bool recorded;  // so the flush over it makes a new version
  };
  const Case cases[] = {
      {"stamped at a's mark, moved out of a since", root(), kMark, kMark, "bafy", false, true},
      {"stamped after every mark, in no share", root(), kMark + 1, kMark + 1, "bafy", false, false},
      {"stamped at a's mark, never flushed", a, kMark, kMark, "", false, false},
      {"in b, flushed before its push, stamped ahead of it", b, kSynced + 50, kSynced, "bafy", false, true},
      {"in b, flushed and stamped after its push", b, kSynced + 50, kSynced + 50, "bafy", false, false},
      {"in b, an older version stamped after its push", b, kSynced + 50, kSynced + 60, "bafy", true, true},
      {"below b, flushed the second after its push", b_sub, kSynced + 1, kSynced + 1, "bafy", false, true},
      {"in a share that never pushed", c_dir, kSynced - 50, kSynced - 50, "bafy", false, false},
  };
  std::vector<std::pair<Entry, Version>> made;
  for (const auto& c : cases) {
    // Written straight into the table, because create_file would stamp the clock's time and the
    // cases need exact seconds.
    Entry entry = Entry::make(c.parent.id, c.name, EntryKind::File);
    entry.mtime = c.mtime;
    entry.status = EntryStatus::Mod;
    entry.id = must(data::entry::insert(entry));
    Version version{.vid = "v" + std::to_string(made.size()),
                    .eid = entry.id,
                    .cid = c.cid,
                    .key = {},
                    .size = 1,
                    .aid = 0,
                    .timestamp = c.stamp};
    ASSERT_TRUE(data::version::insert(version).ok());
    if (c.older) {
      // Stamped with the entry's mtime, 10 seconds after the version under test, so that this one
      // is current and the mtime speaks for it.
      auto later = version;
      later.vid = "later" + std::to_string(made.size());
      later.timestamp = c.mtime;
      ASSERT_TRUE(data::version::insert(later).ok());
    }
    made.emplace_back(entry, version);
  }

  ASSERT_TRUE(data::init().ok());
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& [entry, version] = made[i];
    // A flush shows what the record holds. A version counted as collected must keep its cid, so
    // the flush returns a new vid; any other is overwritten in place and keeps its own. `made` has
    // the same order as `cases`, so one index serves both.
    const auto flushed = must(entries::update(row(entry.id), version, 2, "bafy-after"));
    EXPECT_EQ(flushed.vid != version.vid, cases[i].recorded);
    for (const auto& held : versions(entry.id)) {
      if (held.vid == version.vid) {
        EXPECT_EQ(held.cid, cases[i].recorded ? cases[i].cid : "bafy-after");
      }
    }
  }

  // The marks are not read again: a mark past every stamp (which an older
  // daemon could have left, its clock ahead) counts for nothing now.
  ASSERT_TRUE(data::sync::replace({{1}, data::sync::kPushMark, 9'000'000'000}).ok());
  ASSERT_TRUE(data::init().ok());
  // This version was stamped one second past a's old mark and left out of the record. If the
  // second open read the new mark, it would be covered and the flush would add a version; instead
  // it keeps its vid and stays the file's single one.
  const auto& [entry, version] = made[1];
  EXPECT_EQ(must(entries::update(row(entry.id), version, 3, "bafy-again")).vid, version.vid);
  EXPECT_EQ(versions(entry.id).size(), 1u);
}

}  // namespace
}  // namespace zarnu_protocol::testing
