// The file commands as objects: their outputs' JSON and debug forms, the
// parameter check they share, and the commands that read the store in ways
// of their own (files_diff, files_version_ls).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "common/src/block_on.h"
#include "common/src/params.h"
#include "common/src/random.h"
#include "protocol/src/client/client.h"
#include "protocol/src/client/commands/files/diff.h"
#include "protocol/src/client/commands/files/outputs.h"
#include "protocol/src/client/commands/files/pull.h"
#include "protocol/src/client/commands/files/push.h"
#include "protocol/src/client/commands/files/version_ls.h"
#include "protocol/src/client/data/share.h"
#include "protocol/src/client/files/entries.h"
#include "protocol/src/client/files/tree.h"
#include "protocol/tests/client/data/store_fixture.h"

namespace zarnu_protocol::testing {
namespace {

namespace cmd = client::commands::files;
namespace data = client::data;
namespace entries = client::files::entries;
namespace files = client::files;
namespace params = zarnu_common::params;
using std::chrono::seconds;
using std::chrono::system_clock;
using zarnu_common::commands::Command;
using zarnu_common::commands::CommandResult;
using zarnu_common::commands::Output;
using zarnu_common::commands::Param;
using zarnu_common::commands::write_output;

// Waits inside block_on until the command has finished, so the tests read a plain CommandResult.
// The lambda may hold both arguments by reference because it has run to its end before this
// returns.
CommandResult run(const Command& command, const Param* param) {
  return zarnu_common::block_on([&] { return command.execute(param); });
}

// "Failure: <text>" or the written output.
std::string answer(const Command& command, const Param* param) {
  // A result wraps a pointer to the output, hence the double dereference below, which is reached
  // only after the failure branch has returned. Tests can then compare success and failure alike
  // as one string.
  auto result = run(command, param);
  if (!result) return "Failure: " + result.error().text();
  return write_output(**result);
}

// T must derive from Param and have a `path`. Callers pass `.get()` of the temporary straight into
// a call: the record lives until the end of that full expression, so the raw pointer must not be
// kept beyond it.
template <typename T>
std::unique_ptr<Param> path_param(std::string path) {
  auto p = std::make_unique<T>();
  p->path = std::move(path);
  return p;
}

TEST(FileOutputs, JsonAndDebugForms) {
  // The two times lie 600 seconds apart, so an output that swapped crtime and mtime would not
  // match the expected text.
  const cmd::FileInfo notes{"notes.txt", system_clock::time_point(seconds(1700000000)),
                            system_clock::time_point(seconds(1700000600)), false, 2048};
  const cmd::FilesStatOutput stat(notes);
  EXPECT_EQ(write_output(stat),
            R"({"FilesStatOutput":{"name":"notes.txt","crtime":{"secs_since_epoch":1700000000,"nanos_since_epoch":0},)"
            R"("mtime":{"secs_since_epoch":1700000600,"nanos_since_epoch":0},"is_dir":false,"size":2048}})");
  // The debug form spells the same instants with tv_sec and tv_nsec where the JSON has
  // secs_since_epoch and nanos_since_epoch, so neither text can be derived from the other by
  // changing punctuation alone.
  EXPECT_EQ(stat.debug(),
            "FilesStatOutput(FileInfo { name: \"notes.txt\", crtime: SystemTime { tv_sec: 1700000000, tv_nsec: 0 }, "
            "mtime: SystemTime { tv_sec: 1700000600, tv_nsec: 0 }, is_dir: false, size: 2048 })");

  const cmd::FilesDiffOutput diff(std::vector<cmd::DiffInfo>{{"A", "/docs/notes.txt"}});
  EXPECT_EQ(write_output(diff), R"({"FilesDiffOutput":[{"status":"A","path":"/docs/notes.txt"}]})");
  EXPECT_EQ(diff.debug(), R"(FilesDiffOutput([DiffInfo { status: "A", path: "/docs/notes.txt" }]))");

  // The second row has an empty cid, which must come out as "" rather than be left out or become
  // null.
  const cmd::FilesVersionLsOutput versions(
      std::vector<cmd::VersionInfo>{{"Ab3dEf9h", "bafy", 1700000000}, {"zz", "", 5}});
  EXPECT_EQ(write_output(versions),
            R"({"FilesVersionLsOutput":[{"vid":"Ab3dEf9h","cid":"bafy","timestamp":1700000000},)"
            R"({"vid":"zz","cid":"","timestamp":5}]})");
  EXPECT_EQ(versions.debug(),
            R"(FilesVersionLsOutput([VersionInfo { vid: "Ab3dEf9h", cid: "bafy", timestamp: 1700000000 }, )"
            R"(VersionInfo { vid: "zz", cid: "", timestamp: 5 }]))");

  // Empty lists, and names that need escaping in the debug form only.
  EXPECT_EQ(write_output(cmd::FilesLsOutput(std::vector<cmd::FileInfo>{})), R"({"FilesLsOutput":[]})");
  EXPECT_EQ(cmd::FilesLsOutput(std::vector<cmd::FileInfo>{}).debug(), "FilesLsOutput([])");
  // The default time points are the clock's epoch, hence the zero seconds. The JSON expectation is
  // a raw literal, so its \" and \t are the very characters written; the debug expectation is an
  // ordinary literal and doubles the backslashes to say the same.
  const cmd::FileInfo odd{"a\"b\tc", system_clock::time_point(), system_clock::time_point(), true, 0};
  EXPECT_EQ(write_output(cmd::FilesLsOutput(std::vector<cmd::FileInfo>{odd})),
            R"({"FilesLsOutput":[{"name":"a\"b\tc","crtime":{"secs_since_epoch":0,"nanos_since_epoch":0},)"
            R"("mtime":{"secs_since_epoch":0,"nanos_since_epoch":0},"is_dir":true,"size":0}]})");
  EXPECT_EQ(cmd::FilesLsOutput(std::vector<cmd::FileInfo>{odd}).debug(),
            "FilesLsOutput([FileInfo { name: \"a\\\"b\\tc\", crtime: SystemTime { tv_sec: 0, tv_nsec: 0 }, "
            "mtime: SystemTime { tv_sec: 0, tv_nsec: 0 }, is_dir: true, size: 0 }])");
}

// Runs the two commands that need no client against the fixture's store. The helpers build the
// tree through the same entry and tree functions that the tests then observe through the commands.
class FileCommands : public StoreTest {
 protected:
  void mkdirs(std::initializer_list<const char*> paths) {
    // The `true` makes missing parents too, so "/docs/sub" alone yields both folders. ASSERT_TRUE
    // leaves only this helper on failure; the calling test records the failure but runs on.
    for (const char* p : paths) ASSERT_TRUE(files::mkdir(p, true).ok()) << p;
  }
  // The parent folder must exist already. EXPECT is used because ASSERT cannot stand in a function
  // that returns a value.
  data::Entry touch(const std::string& path) {
    auto parent = entries::get_parent(path);
    EXPECT_TRUE(parent.ok()) << path;
    // Takes what follows the last slash: for "/docs/sub/b.txt" that slash is at 9, so the name is
    // "b.txt"; for "/top.txt" it is at 0. A trailing slash would give an empty name.
    auto name = path.substr(path.rfind('/') + 1);
    auto made = entries::create_file(parent->id, name);
    EXPECT_TRUE(made.ok()) << path;
    return made->first;
  }
  // Starting from the root reaches files at every depth used here, after which a diff of "/" is
  // empty.
  void sync_all() { ASSERT_TRUE(entries::sync(*entries::get("/")).ok()); }

  // Compares the whole text, so it suits answers of at most one row or a failure; use rows() where
  // several rows may come in any order.
  std::string diff(const std::string& path) { return answer(diff_, path_param<params::FilesDiff>(path).get()); }
  // The rows as "letter path", sorted: the store gives no order.
  std::vector<std::string> rows(const std::string& path) {
    auto result = run(diff_, path_param<params::FilesDiff>(path).get());
    EXPECT_TRUE(result.ok()) << path;
    std::vector<std::string> out;
    // A failed result has no output to read. The expectation above has already recorded the
    // failure, so an empty list is enough.
    if (!result.ok()) return out;
    // ordered_value() is the bare array, without the "FilesDiffOutput" key that write_output puts
    // around it.
    for (const auto& row : (*result)->ordered_value()) {
      out.push_back(row["status"].get<std::string>() + " " + row["path"].get<std::string>());
    }
    // The status letter leads each string, so expected lists go by letter first and by path
    // second: A rows, then D, then M.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string versions(const std::string& path) {
    return answer(version_ls_, path_param<params::FilesVersionLs>(path).get());
  }

  cmd::diff::Diff diff_;
  cmd::version_ls::VersionLs version_ls_;
};

TEST_F(FileCommands, EveryCommandRefusesAMissingParamOrOneOfAnotherType) {
  client::Client client(zarnu_ipfs::IpfsBuilder().build());
  zarnu_common::commands::Commands commands;
  zarnu_common::block_on([&] { return client.register_commands(commands); });
  const auto names = zarnu_common::block_on([&] { return commands.names(); });
  // The full list of registered names in alphabetical order. A newly registered command has to be
  // added here, and the loop below then checks its parameters as well.
  EXPECT_EQ(names,
            (std::vector<std::string>{"files_add",   "files_cp",         "files_diff",    "files_get",   "files_ls",
                                      "files_mkdir", "files_mv",         "files_pull",    "files_push",  "files_rm",
                                      "files_stat",  "files_version_ls", "invite_create", "pass_accept", "pass_create",
                                      "pass_join",   "pass_ls",          "pass_pending",  "pass_reject", "share_ls"}));
  // share_create's record is no file command's own.
  const auto other = path_param<params::ShareCreate>("/");
  for (const auto& name : names) {
    // They take no parameter and ignore any (share_commands_test.cpp,
    // admission_test.cpp).
    if (name == "share_ls" || name == "pass_pending") continue;
    // Both kinds of bad parameter must give the same error. The casts give the braced list one
    // element type; nullptr beside a Param pointer would not deduce.
    for (const Param* param : {static_cast<const Param*>(nullptr), static_cast<const Param*>(other.get())}) {
      auto result = zarnu_common::block_on([&] { return commands.execute(name, param); });
      // ASSERT, because the next line reads error(), which a successful result does not have.
      ASSERT_FALSE(result.ok()) << name;
      EXPECT_EQ(result.error().text(), "[E00001] unexpected param") << name;
    }
  }
  // Nothing was touched.
  EXPECT_EQ(count("client_entry"), 0u);
}

// Without a share to take, push and pull reach no keeper: a push marks its
// subtree in step all the same, a removed share root is passed over, and a
// pull does not look its path up.
TEST_F(FileCommands, PushAndPullWithoutASelectedShareReachNoKeeper) {
  client::Client client(zarnu_ipfs::IpfsBuilder().build());
  const cmd::push::Push push(client);
  const cmd::pull::Pull pull(client);
  EXPECT_EQ(answer(push, path_param<params::FilesPush>("/nowhere").get()),
            "Failure: [E30203] entry not found `/nowhere`");
  EXPECT_EQ(answer(pull, path_param<params::FilesPull>("/nowhere").get()), R"({"Success":null})");

  mkdirs({"/docs", "/gone"});
  touch("/docs/a.txt");
  // A share whose root was removed.
  const auto gone = entries::get("/gone");
  // Inserted while /gone still exists, since the row is tied to its root by entry id. The removal
  // that follows leaves the share pointing at a removed entry.
  ASSERT_TRUE(data::share::insert(data::Share::make(zarnu_common::random_array<32>(), types::ShareMasterKey::generate(),
                                                    zarnu_common::random_array<32>(), {}, {}, gone->id))
                  .ok());
  ASSERT_TRUE(files::rm("/gone").ok());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(answer(push, path_param<params::FilesPush>("/").get()), R"({"Success":null})");
  EXPECT_EQ(answer(pull, path_param<params::FilesPull>("/").get()), R"({"Success":null})");
  const auto lines = ::testing::internal::GetCapturedStdout();
  // Both commands answered Success, so the printed reason is the only sign that the removed root
  // was met. The search covers just this part of the line and leaves the rest of the wording free.
  EXPECT_NE(lines.find("reason: [E30201] data inconsistency error"), std::string::npos) << lines;
  EXPECT_EQ(diff("/docs"), R"({"FilesDiffOutput":[]})") << "the push marked /docs/a.txt in step";
}

// Every place where a tree path enters refuses "." and ".." pieces and
// makes nothing: they once named one entry to the lookup and another to
// the name taken from the path, so that opening /d/. to write made /d/d.
TEST_F(FileCommands, DotAndDotDotPiecesAreRefusedWhereverATreePathEnters) {
  client::Client client(zarnu_ipfs::IpfsBuilder().build());
  zarnu_common::commands::Commands commands;
  zarnu_common::block_on([&] { return client.register_commands(commands); });
  // Real targets for the dotted paths: with the dots resolved, /d/./e would be the folder /d/e and
  // /d/e/../f the file /d/f. A refusal therefore cannot come from a missing entry.
  mkdirs({"/d/e"});
  touch("/d/f");
  { std::ofstream("local.txt") << "local content"; }
  // Every row of the tree and of its versions, as text.
  auto rows = [this] {
    auto c = raw();
    auto entries = c.query_all("SELECT id, parent, name, rtime, kind, status FROM client_entry ORDER BY id", {},
                               [](zarnu_common::sqlite::Row& r) {
                                 // Joins all the selected columns, so a changed parent, name or
                                 // status shows up as well as an added or missing row. The fixed
                                 // ORDER BY makes two snapshots comparable.
                                 return std::to_string(r.u64(0)) + " " + std::to_string(r.u64(1)) + " " + r.text(2) +
                                        " " + std::to_string(r.u64(3)) + " " + std::to_string(r.u64(4)) + " " +
                                        std::to_string(r.u64(5));
                               });
    auto versions = c.query_all(
        "SELECT vid, eid, cid FROM client_version ORDER BY vid", {},
        [](zarnu_common::sqlite::Row& r) { return r.text(0) + " " + std::to_string(r.u64(1)) + " " + r.text(2); });
    EXPECT_TRUE(entries.ok() && versions.ok());
    std::vector<std::string> out = entries.ok() ? *entries : std::vector<std::string>{};
    if (versions.ok()) out.insert(out.end(), versions->begin(), versions->end());
    return out;
  };
  // Taken after the setup and compared once all the refusals are through, so one stray write by
  // any case fails the test.
  const auto before = rows();

  // `record` serves only to name the type to build; its value is not used. This covers the four
  // commands that have a source and a dest.
  auto two = [](auto record, std::string source, std::string dest) -> std::unique_ptr<Param> {
    auto p = std::make_unique<decltype(record)>();
    p->source = std::move(source);
    p->dest = std::move(dest);
    return p;
  };
  auto mkdir = [](std::string path, bool recursive) -> std::unique_ptr<Param> {
    auto p = std::make_unique<params::FilesMkdir>();
    p->path = std::move(path);
    p->recursive = recursive;
    return p;
  };
  // The unique_ptr makes a Case move-only, so the cases are pushed one by one; a braced list for
  // the vector would need copies.
  struct Case {
    std::string command;
    std::unique_ptr<Param> param;
    std::string path;  // the one refused
  };
  std::vector<Case> cases;
  for (const std::string bad : {"/d/.", "/d/..", "/d/./e", "/d/e/../f", "/./d", "/.."}) {
    cases.push_back({"files_mkdir", mkdir(bad, false), bad});
    // Here the dotted piece sits in the middle of a recursive path. The refusal must name the
    // whole path, and no leading folder may have been made before it was noticed.
    cases.push_back({"files_mkdir", mkdir(bad + "/x/y", true), bad + "/x/y"});
    // Copy and move are tried with the bad path at either end while the other end is a usable
    // path, so the error has to name the right one.
    cases.push_back({"files_cp", two(params::FilesCp{}, "/d/f", bad), bad});
    cases.push_back({"files_cp", two(params::FilesCp{}, bad, "/d/copy"), bad});
    cases.push_back({"files_mv", two(params::FilesMv{}, "/d/f", bad), bad});
    cases.push_back({"files_mv", two(params::FilesMv{}, bad, "/d/moved"), bad});
    // Only dest is a tree path here. The local source was written above, so the failure cannot be
    // blamed on it; files_get is the mirror image, with the tree path as source.
    cases.push_back({"files_add", two(params::FilesAdd{}, "local.txt", bad), bad});
    cases.push_back({"files_get", two(params::FilesGet{}, bad, "out.txt"), bad});
    cases.push_back({"files_rm", path_param<params::FilesRm>(bad), bad});
    cases.push_back({"files_ls", path_param<params::FilesLs>(bad), bad});
    cases.push_back({"files_stat", path_param<params::FilesStat>(bad), bad});
    cases.push_back({"files_version_ls", path_param<params::FilesVersionLs>(bad), bad});
    cases.push_back({"files_diff", path_param<params::FilesDiff>(bad), bad});
  }
  for (const auto& c : cases) {
    auto result = zarnu_common::block_on([&] { return commands.execute(c.command, c.param.get()); });
    // A command that wrongly succeeds shows as "carried out" in the mismatch, and error() is not
    // read on a success.
    EXPECT_EQ(result.ok() ? "carried out" : result.error().text(), "[E30217] invalid name `" + c.path + "`")
        << c.command;
  }
  // The files handle's own opens, for writing and for reading, by path and
  // by handle.
  files::OpenFlags writing;
  writing.write = true;
  files::OpenFlags reading;
  reading.read = true;
  for (const std::string bad : {"/d/.", "/d/..", "/d/./g", "/d/e/.."}) {
    for (const auto& flags : {writing, reading}) {
      auto by_path = zarnu_common::block_on([&] { return client.files().open(bad, flags); });
      EXPECT_EQ(by_path.ok() ? "opened" : by_path.error().text(), "[E30217] invalid name `" + bad + "`");
      auto by_handle = zarnu_common::block_on([&] { return client.files().open_handle(bad, flags); });
      EXPECT_EQ(by_handle.ok() ? "opened" : by_handle.error().text(), "[E30217] invalid name `" + bad + "`");
    }
  }
  // A refused open must not leave a handle counted as open.
  EXPECT_EQ(zarnu_common::block_on([&] { return client.files().open_count(); }), 0u);
  EXPECT_EQ(rows(), before);
  EXPECT_FALSE(std::filesystem::exists("out.txt"));
}

TEST_F(FileCommands, DiffListsWhatIsNotInStep) {
  mkdirs({"/docs/sub", "/empty"});
  touch("/docs/a.txt");
  touch("/docs/sub/b.txt");
  touch("/top.txt");
  using Rows = std::vector<std::string>;
  // Folders get no row of their own: /docs, /docs/sub and /empty exist but only the three files
  // are listed.
  EXPECT_EQ(rows("/"), (Rows{"A /docs/a.txt", "A /docs/sub/b.txt", "A /top.txt"}));
  // The path of the folder asked for is not repeated.
  EXPECT_EQ(rows("/docs"), (Rows{"A /docs/a.txt", "A /docs/sub/b.txt"}));
  EXPECT_EQ(diff("/empty"), R"({"FilesDiffOutput":[]})");

  sync_all();
  EXPECT_EQ(diff("/"), R"({"FilesDiffOutput":[]})");
  // A file asked for by itself is one row, in step or not.
  EXPECT_EQ(diff("/docs/a.txt"), R"({"FilesDiffOutput":[{"status":"S","path":"/docs/a.txt"}]})");

  // All three files are in step at this point, so the letters below come from these steps: the
  // move gives one M row under the new path, the removals give D rows, and the new a.txt gives an
  // A row beside its removed namesake.
  ASSERT_TRUE(files::mv("/top.txt", "/docs/moved.txt").ok());
  ASSERT_TRUE(files::rm("/docs/sub").ok());
  ASSERT_TRUE(files::rm("/docs/a.txt").ok());
  touch("/docs/a.txt");
  // Removed files keep their names and the names of their removed folders;
  // a file made again under a removed one's name is listed twice.
  EXPECT_EQ(rows("//docs/"), (Rows{"A /docs/a.txt", "D /docs/a.txt", "D /docs/sub/b.txt", "M /docs/moved.txt"}));
  // The removed folder survives as part of a D row's path, yet it can no longer be asked for by
  // name.
  EXPECT_EQ(diff("/docs/sub"), "Failure: [E30203] entry not found `/docs/sub`");
  // The message repeats the path as it was typed, trailing slash included.
  EXPECT_EQ(diff("/nope/"), "Failure: [E30203] entry not found `/nope/`");
}

TEST_F(FileCommands, VersionLsNewestFirstAndOnlyForFiles) {
  mkdirs({"/docs"});
  const auto file = touch("/docs/a.txt");
  // Creating a file already gives it a current version; its cid is empty, as the last row of the
  // expected list shows.
  auto first = data::version::select_current(file.id);
  // Two checks, for the query and for the row it may lack: the code below dereferences both
  // layers.
  ASSERT_TRUE(first.ok() && first->has_value());
  // Two more versions of one second, listed by vid; the first one older.
  auto rewrite_time = [&](const std::string& vid, std::uint64_t t) {
    ASSERT_TRUE(raw().execute("UPDATE client_version SET timestamp = ? WHERE vid = ?", {t, vid}).ok());
  };
  rewrite_time((*first)->vid, 100);
  // Inserted in the reverse of the expected order, so a listing in insertion order would fail. The
  // copy keeps the first version's other fields, which ties the new rows to the same file.
  for (const char* vid : {"zzzzzzzz", "AAAAAAAA"}) {
    data::Version v = **first;
    v.vid = vid;
    v.cid = std::string("cid-") + vid;
    v.timestamp = 200;
    ASSERT_TRUE(data::version::insert(v).ok());
  }
  // Timestamp descending, then vid ascending: the two rows at 200 come as AAAAAAAA and zzzzzzzz,
  // and the original, set back to 100, comes last.
  const std::string listed = R"({"FilesVersionLsOutput":[{"vid":"AAAAAAAA","cid":"cid-AAAAAAAA","timestamp":200},)"
                             R"({"vid":"zzzzzzzz","cid":"cid-zzzzzzzz","timestamp":200},{"vid":")" +
                             (*first)->vid + R"(","cid":"","timestamp":100}]})";
  EXPECT_EQ(versions("/docs/a.txt"), listed);
  // A missing leading slash, a doubled one and a trailing one still lead to the same file.
  EXPECT_EQ(versions("docs//a.txt/"), listed);

  EXPECT_EQ(versions("/"), "Failure: [E30205] not a file `/`");
  EXPECT_EQ(versions("/docs/"), "Failure: [E30205] not a file `/docs/`");
  EXPECT_EQ(versions("/docs/b.txt/"), "Failure: [E30203] entry not found `/docs/b.txt/`");
}

TEST_F(FileCommands, AVersionKeyOfAnotherLengthIsAnErrorNotACrash) {
  const auto file = touch("/a.txt");
  // Empty, one byte short and one byte long: the lengths around the required 32.
  for (const int length : {0, 31, 33}) {
    const std::vector<std::uint8_t> key(static_cast<std::size_t>(length), 7);
    ASSERT_TRUE(raw().execute("UPDATE client_version SET key = ? WHERE eid = ?", {key, file.id}).ok());
    const std::string text = versions("/a.txt");
    // rfind with position 0 matches only at the start, so this pins the error code and leaves the
    // rest of the message open, apart from the "32 bytes" sought next.
    EXPECT_EQ(text.rfind("Failure: [E30000] ", 0), 0u) << text;
    EXPECT_NE(text.find("32 bytes"), std::string::npos) << text;
  }
  // The tree commands go on working around it.
  EXPECT_EQ(diff("/"), R"({"FilesDiffOutput":[{"status":"A","path":"/a.txt"}]})");
}

}  // namespace
}  // namespace zarnu_protocol::testing
