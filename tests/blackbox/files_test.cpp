// The file commands through JSON-RPC against the real daemon, with the
// Kubo-compatible node at "kubo/ipfs" holding the sealed content.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <thread>

#include "common/src/sqlite.h"
#include "tests/blackbox/daemon_process.h"
#include "tests/blackbox/kubo_node.h"
#include "tests/support/file_content.h"

namespace zarnu::testing {
namespace {

namespace fs = std::filesystem;
// Ordered, so that the written order of keys can be checked.
using Json = nlohmann::ordered_json;

// The seed fixes the bytes, so a failing run can be repeated with the same content. Each draw
// gives 32 bits and the cast keeps the low eight. The callers pass different seeds, so their files
// differ in content as well as in size.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(generator());
  return out;
}

// Gives each test its own directory, ports and daemon. The helpers are layered: reply() posts the
// request and returns the whole JSON, call() flattens that to one comparable string, value()
// strips the output's tag, and stat(), ls(), names() and diff() read from value(). The IPFS node
// runs only in tests that call start_node().
class FilesRpc : public ::testing::Test {
 protected:
  // The config and the node program are put in place before the daemon is built on the directory.
  // A failed ASSERT here makes gtest skip the test body, yet TearDown still runs.
  void SetUp() override {
    ports_ = {free_port(), free_port(), free_port()};
    dir_.write("config", config_text(ports_));
    install_node(dir_.path());
    fs::create_directories(local_);
    daemon_.emplace(dir_.path());
    ASSERT_TRUE(daemon_->start_serving()) << daemon_->output();
  }

  // A node the daemon started would outlive it.
  void TearDown() override {
    // The stop is itself a JSON-RPC call, so it has to happen here, while daemon_ is still alive.
    // The answer is dropped on purpose: a test that has already stopped the node gets a Failure,
    // and that is no error.
    if (node_started_) call("ipfs_daemon_stop");
  }

  void start_node() {
    // Set before the first ASSERT, because a failed one returns at once and TearDown must still
    // stop a node that may have come up. The order below matters too: init creates the node's
    // configuration, move_node_ports() then changes it, and the start comes after both.
    node_started_ = true;
    ASSERT_EQ(call("ipfs_init"), "Success");
    move_node_ports(dir_.path());
    ASSERT_EQ(call("ipfs_daemon_start"), "Success");
    ASSERT_TRUE(daemon_->wait_for_output("Daemon is ready")) << daemon_->output();
  }

  // The whole JSON-RPC reply to a call with this params text ("" for none).
  Json reply(const std::string& method, const std::string& params) {
    Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
    std::string body = request.dump();
    // The params are spliced in as raw text: the closing brace is cut off and `,"params":...}` put
    // in its place. Building them as Json would merge duplicate keys and could not carry the exact
    // spelling whose columns ParamsThroughTheRealMethods checks.
    if (!params.empty()) body = body.substr(0, body.size() - 1) + ",\"params\":" + params + "}";
    auto answer = rpc_post(ports_.daemon, body);
    // JSON-RPC errors such as invalid params also arrive with HTTP status 200, so this holds for
    // refused calls as well.
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body);
  }

  // "Success", "Failure: <text>", or the tagged output's JSON text.
  std::string call(const std::string& method, const Json& record = nullptr) {
    // A null record sends no "params" member at all, which is not the same request as one with
    // `"params":null`.
    const Json answer = reply(method, record.is_null() ? "" : Json{{"param", record}}.dump());
    // A protocol error has "error" in place of "result". The "Error: " prefix keeps it apart from
    // a command's own "Failure: " text.
    if (!answer.contains("result")) return "Error: " + answer.dump();
    const Json& result = answer["result"];
    if (result.contains("Success")) return "Success";
    if (result.contains("Failure")) return "Failure: " + result["Failure"].get<std::string>();
    return result.dump();
  }
  // The value of a command's output, failing the test on a Failure.
  Json value(const std::string& method, const Json& record) {
    const std::string text = call(method, record);
    // rfind(prefix, 0) == 0 means "starts with". A tagged output is a JSON object and starts with
    // a brace, while "Success", "Failure: " and "Error: " do not. The null returned after a
    // failure iterates as empty, so the loops in names() and diff() simply end.
    if (text.rfind("{", 0) != 0) {
      ADD_FAILURE() << method << " " << record.dump() << ": " << text;
      return nullptr;
    }
    // The output has one member, its tag: `{"FilesLsOutput":[...]}` gives the bare array.
    return Json::parse(text).begin().value();
  }

  std::string local(const std::string& name, const std::string& content) {
    const fs::path path = local_ / name;
    write_file(path, content);
    return path.string();
  }

  // Builds `{"FilesLs":{"path":"/"}}`. The tag is passed apart from the method name, so a test can
  // send one command's record to another command.
  static Json path_record(const std::string& tag, const std::string& path) { return {{tag, {{"path", path}}}}; }
  static Json pair_record(const std::string& tag, const std::string& source, const std::string& dest) {
    return {{tag, {{"source", source}, {"dest", dest}}}};
  }
  Json stat(const std::string& path) { return value("files_stat", path_record("FilesStat", path)); }
  Json ls(const std::string& path) { return value("files_ls", path_record("FilesLs", path)); }
  std::string add(const std::string& source, const std::string& dest) {
    return call("files_add", pair_record("FilesAdd", source, dest));
  }
  std::string get(const std::string& source, const std::string& dest) {
    return call("files_get", pair_record("FilesGet", source, dest));
  }
  std::string mkdir(const std::string& path, bool recursive) {
    return call("files_mkdir", {{"FilesMkdir", {{"path", path}, {"recursive", recursive}}}});
  }
  // Directories get a trailing slash, so one list shows both name and kind. Sorting makes the
  // result independent of the order in which the daemon lists entries.
  std::vector<std::string> names(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& e : ls(path)) out.push_back(e["name"].get<std::string>() + (e["is_dir"].get<bool>() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  // files_diff's rows as "letter path", sorted.
  std::vector<std::string> diff(const std::string& path) {
    // The sort runs over the whole "letter path" text, so expected lists must put all A rows
    // first, then D, then M, and order by path only within a letter.
    std::vector<std::string> out;
    for (const auto& row : value("files_diff", path_record("FilesDiff", path))) {
      out.push_back(row["status"].get<std::string>() + " " + row["path"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The order of these members matters. local_ is computed from dir_, and since members are
  // destroyed in reverse, the daemon is gone before its directory is removed.
  TempDir dir_;
  fs::path local_ = dir_.path() / "local";
  Ports ports_{};
  // Optional because the daemon can only be built once SetUp has written its configuration.
  std::optional<DaemonProcess> daemon_;
  bool node_started_ = false;
};

using Names = std::vector<std::string>;

// One long story in which each step works on the tree the earlier ones left, so adding, removing
// or reordering a step changes the lists expected further down.
TEST_F(FilesRpc, TreeContentAndHistoryScenario) {
  start_node();

  // Directories: plain, recursive, existing.
  EXPECT_EQ(mkdir("/docs", false), "Success");
  // The trailing slash is dropped before the lookup, so the message names `/docs` and not
  // `/docs/`.
  EXPECT_EQ(mkdir("/docs/", false), "Failure: [E30202] directory already exists `/docs`");
  // The message names the path that was asked for, although it is the parents `/a` and `/a/b` that
  // do not exist yet.
  EXPECT_EQ(mkdir("/a/b/c", false), "Failure: [E30203] entry not found `/a/b/c`");
  EXPECT_EQ(mkdir("/a/b/c", true), "Success");
  EXPECT_EQ(names("/"), (Names{"a/", "docs/"}));
  EXPECT_EQ(names("/a/b/"), (Names{"c/"}));

  // Files of several sizes, around the 1 MiB chunk.
  const std::map<std::string, std::string> contents = {
      {"empty.txt", ""},
      {"small.txt", "hello, zarnu\n"},
      {"under.bin", random_bytes(1048575, 1)},
      {"chunk.bin", random_bytes(1048576, 2)},
      {"big.bin", random_bytes(3 * 1048576 + 5, 3)},
  };
  for (const auto& [name, content] : contents) {
    EXPECT_EQ(add(local(name, content), "/docs/" + name), "Success") << name;
  }
  // Sealed sizes: 16 bytes more per chunk, and an empty last chunk after
  // whole chunks.
  EXPECT_TRUE(daemon_->wait_for_output("Flush - path: /docs/big.bin   cid: ")) << daemon_->output();
  const std::string out = daemon_->output();
  // big.bin holds 3 * 1048576 + 5 = 3145733 bytes, which makes three whole chunks and one of 5
  // bytes. Four chunks add 4 * 16 = 64 bytes: 3145797.
  EXPECT_TRUE(std::regex_search(out, std::regex("Flush - path: /docs/big.bin   cid: \\w+   size: 3145797\n")));
  // Exactly one whole chunk is followed by an empty one, so two chunks are sealed: 1048576 + 2 *
  // 16 = 1048608. The empty file below has just the empty chunk, hence 16.
  EXPECT_TRUE(std::regex_search(out, std::regex("Flush - path: /docs/chunk.bin   cid: \\w+   size: 1048608\n")));
  EXPECT_TRUE(std::regex_search(out, std::regex("Flush - path: /docs/empty.txt   cid: \\w+   size: 16\n")));
  // A destination without a last name keeps the local name.
  EXPECT_EQ(add(local("top.txt", "top"), "/"), "Success");
  // The log shows the destination "/" joined to "/top.txt" as it stands, with two slashes. The
  // entry itself is `/top.txt`, as the diff of the root shows later.
  EXPECT_TRUE(daemon_->wait_for_output("Client | Flush - path: //top.txt   cid: "));

  EXPECT_EQ(names("/docs"), (Names{"big.bin", "chunk.bin", "empty.txt", "small.txt", "under.bin"}));
  for (const auto& [name, content] : contents) {
    const Json info = stat("/docs/" + name);
    EXPECT_EQ(info["name"], name);
    // files_stat reports the plain length and not the sealed one: 3145733 for big.bin, where the
    // Flush line says 3145797.
    EXPECT_EQ(info["size"], content.size()) << name;
    EXPECT_EQ(info["is_dir"], false);
    EXPECT_EQ(info["crtime"]["nanos_since_epoch"], 0);
    // Creation times carry whole seconds only, so the two times are compared by seconds. They may
    // be equal, since both can fall within the same second.
    EXPECT_GE(info["mtime"]["secs_since_epoch"], info["crtime"]["secs_since_epoch"]);
  }
  const Json root = stat("/");
  EXPECT_EQ(root["name"], "ROOT");
  EXPECT_EQ(root["is_dir"], true);
  EXPECT_EQ(root["size"], 0);
  // The written form keeps the members' order.
  const std::string stat_text = call("files_stat", path_record("FilesStat", "/docs/small.txt"));
  // regex_match must cover the whole text, so an extra, missing or reordered member fails. The
  // order survives the test's own parse and dump because Json is the ordered kind. "hello,
  // zarnu\n" is 13 bytes long.
  EXPECT_TRUE(std::regex_match(stat_text, std::regex(R"(\{"FilesStatOutput":\{"name":"small.txt","crtime":)"
                                                     R"(\{"secs_since_epoch":\d+,"nanos_since_epoch":0\},"mtime":)"
                                                     R"(\{"secs_since_epoch":\d+,"nanos_since_epoch":0\},)"
                                                     R"("is_dir":false,"size":13\}\})")))
      << stat_text;

  // The log lines show the records in their debug forms.
  EXPECT_NE(daemon_->output().find("Daemon | Command: files_mkdir   Param: Some(FilesMkdir { path: \"/a/b/c\", "
                                   "recursive: true })\n"),
            std::string::npos);
  // The same record in the daemon's log, as a second rendering of the data checked above. The
  // clock values vary from run to run and are matched as digits.
  EXPECT_TRUE(std::regex_search(
      daemon_->output(),
      std::regex(R"(Daemon \| Command: files_stat   Output: FilesStatOutput\(FileInfo \{ )"
                 R"(name: "small.txt", crtime: SystemTime \{ tv_sec: \d+, tv_nsec: 0 \}, )"
                 R"(mtime: SystemTime \{ tv_sec: \d+, tv_nsec: 0 \}, is_dir: false, size: 13 \}\)\n)")));
  EXPECT_NE(daemon_->output().find("Daemon | Command: files_mkdir   Output: Failure(\"[E30202] directory already "
                                   "exists `/docs`\")\n"),
            std::string::npos);

  // Back out, byte for byte.
  for (const auto& [name, content] : contents) {
    const fs::path back = local_ / ("back-" + name);
    // Both paths end in a slash here, and the export still reads the file and writes to `back`
    // without it.
    EXPECT_EQ(get("/docs/" + name + "/", back.string() + "/"), "Success") << name;
    EXPECT_EQ(read_file(back), content) << name;
  }

  // Re-adding a file that was never pushed replaces the content of its one
  // version.
  const Json before = value("files_version_ls", path_record("FilesVersionLs", "/docs/small.txt"));
  // Fatal, since before[0] is read next and must exist.
  ASSERT_EQ(before.size(), 1u);
  EXPECT_NE(before[0]["cid"], "");
  EXPECT_EQ(add(local("small.txt", "changed content\n"), "/docs/small.txt"), "Success");
  const Json after = value("files_version_ls", path_record("FilesVersionLs", "/docs/small.txt"));
  ASSERT_EQ(after.size(), 1u);
  // The same vid with a new cid means the version row was updated in place. A second row would
  // have made the size 2 above.
  EXPECT_EQ(after[0]["vid"], before[0]["vid"]);
  EXPECT_NE(after[0]["cid"], before[0]["cid"]);
  EXPECT_TRUE(after[0]["timestamp"].is_number_unsigned());
  EXPECT_EQ(get("/docs/small.txt", (local_ / "again").string()), "Success");
  EXPECT_EQ(read_file(local_ / "again"), "changed content\n");

  // A copy shares the current content under a version of its own.
  EXPECT_EQ(call("files_cp", pair_record("FilesCp", "/docs/big.bin", "/a/b/copy.bin")), "Success");
  const Json copied = value("files_version_ls", path_record("FilesVersionLs", "/a/b/copy.bin"));
  const Json source = value("files_version_ls", path_record("FilesVersionLs", "/docs/big.bin"));
  ASSERT_EQ(copied.size(), 1u);
  // The vids differ, so the copy has a version row of its own, while the equal cid shows that no
  // second sealed object was made. The export below needs more than the cid: the key is stored per
  // version row, so it must have been copied along.
  EXPECT_NE(copied[0]["vid"], source[0]["vid"]);
  EXPECT_EQ(copied[0]["cid"], source[0]["cid"]);
  EXPECT_EQ(copied[0]["timestamp"], source[0]["timestamp"]);
  EXPECT_EQ(get("/a/b/copy.bin", (local_ / "copy").string()), "Success");
  EXPECT_EQ(read_file(local_ / "copy"), contents.at("big.bin"));

  // Move, remove, and what files_diff makes of them.
  EXPECT_EQ(call("files_mv", pair_record("FilesMv", "/docs/under.bin", "/a/b/c/moved.bin")), "Success");
  // The old path is gone at once, and files_stat answers as for a path that never existed.
  EXPECT_EQ(call("files_stat", path_record("FilesStat", "/docs/under.bin")),
            "Failure: [E30203] entry not found `/docs/under.bin`");
  EXPECT_EQ(stat("/a/b/c/moved.bin")["size"], 1048575);
  // The copy counts as added and the moved file as modified, each under its present path. The
  // directories that mkdir made have no rows: files_diff lists files.
  EXPECT_EQ(diff("/a"), (Names{"A /a/b/copy.bin", "M /a/b/c/moved.bin"}));
  EXPECT_EQ(call("files_rm", path_record("FilesRm", "/a/b")), "Success");
  EXPECT_EQ(names("/a"), Names{});
  // Removed files leave files_ls but stay here as D rows, even though they were never pushed. The
  // source path of the move, `/docs/under.bin`, has no row at all. "/a/b/c/" sorts before
  // "/a/b/co" because '/' is a smaller byte than 'o'.
  EXPECT_EQ(diff("/"), (Names{"A /docs/big.bin", "A /docs/chunk.bin", "A /docs/empty.txt", "A /docs/small.txt",
                              "A /top.txt", "D /a/b/c/moved.bin", "D /a/b/copy.bin"}));
  EXPECT_EQ(diff("/docs/small.txt"), (Names{"A /docs/small.txt"}));
}

// Needs the two entries made first, /docs/sub and /docs/a.txt. Every case in the table must fail
// without a trace, since the checks after the loop expect exactly those two entries.
TEST_F(FilesRpc, EveryErrorOnce) {
  start_node();
  ASSERT_EQ(mkdir("/docs/sub", true), "Success");
  ASSERT_EQ(add(local("a.txt", "a"), "/docs/a.txt"), "Success");
  const std::string missing = (local_ / "missing.txt").string();
  // A directory can be opened for reading, but reading from it fails. That is why this source
  // gives the read error E30207, where a missing file gives E30204.
  const std::string folder = local_.string();

  struct Case {
    const char* what;
    std::string method;
    Json record;
    std::string answer;
  };
  // The local() calls run while the table is built, so those files exist before the first command
  // is sent. Opening /dev/full succeeds and each write to it fails with "no space left", which
  // reaches the write error E30208 and not the creation error E30206. Some messages drop a
  // trailing slash (`/docs/nope`) and some keep it (`/docs/`): the texts are compared exactly, so
  // each row fixes the spelling its command uses.
  const Case cases[] = {
      {"a record of another command", "files_ls", path_record("FilesRm", "/"), "Failure: [E00001] unexpected param"},
      {"no entry", "files_stat", path_record("FilesStat", "/docs/nope/"),
       "Failure: [E30203] entry not found `/docs/nope`"},
      {"existing directory",
       "files_mkdir",
       {{"FilesMkdir", {{"path", "/"}, {"recursive", true}}}},
       "Failure: [E30202] directory already exists `/`"},
      {"destination without a name", "files_mv", pair_record("FilesMv", "/docs/a.txt", "/"),
       "Failure: [E30204] no such file or directory `/`"},
      {"missing local file", "files_add", pair_record("FilesAdd", missing, "/docs/m.txt"),
       "Failure: [E30204] no such file or directory `" + missing + "`"},
      {"a local folder read as a file", "files_add", pair_record("FilesAdd", folder, "/docs/f.txt"),
       "Failure: [E30207] file read error `" + folder + "`"},
      {"adding onto a directory", "files_add", pair_record("FilesAdd", local("d.txt", "d"), "/docs/sub/"),
       "Failure: [E30205] not a file `/docs/sub`"},
      {"versions of a directory", "files_version_ls", path_record("FilesVersionLs", "/docs/"),
       "Failure: [E30205] not a file `/docs/`"},
      {"exporting a directory", "files_get", pair_record("FilesGet", "/docs", (local_ / "x").string()),
       "Failure: [E30201] data inconsistency error"},
      {"local folder missing", "files_get", pair_record("FilesGet", "/docs/a.txt", (local_ / "no/x").string()),
       "Failure: [E30206] file creation error `" + (local_ / "no/x").string() + "`"},
      {"local device full", "files_get", pair_record("FilesGet", "/docs/a.txt", "/dev/full"),
       "Failure: [E30208] file write error `/dev/full`"},
      {"copy into itself", "files_cp", pair_record("FilesCp", "/docs", "/docs/sub/docs"),
       "Failure: [E30212] cannot copy or move an entry into its own subtree"},
      {"moving the root", "files_mv", pair_record("FilesMv", "/", "/x"),
       "Failure: [E30213] cannot copy or move the root"},
      {"a \".\" piece in a path to make",
       "files_mkdir",
       {{"FilesMkdir", {{"path", "/docs/./b"}, {"recursive", true}}}},
       "Failure: [E30217] invalid name `/docs/./b`"},
      {"a \".\" piece ending a destination", "files_add", pair_record("FilesAdd", local("e.txt", "e"), "/docs/."),
       "Failure: [E30217] invalid name `/docs/.`"},
      {"a \"..\" piece in a source", "files_cp", pair_record("FilesCp", "/docs/sub/../a.txt", "/docs/b.txt"),
       "Failure: [E30217] invalid name `/docs/sub/../a.txt`"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.method, c.record), c.answer) << c.what;
  // None of them left anything behind.
  EXPECT_EQ(names("/docs"), (Names{"a.txt", "sub/"}));
  EXPECT_EQ(names("/docs/sub"), Names{});
  EXPECT_EQ(diff("/"), (Names{"A /docs/a.txt"}));
  // The export of a directory was refused before the local file was created, so no empty file
  // stays behind.
  EXPECT_FALSE(fs::exists(local_ / "x"));

  // Version rows the daemon would never write, put into its database as a
  // damaged disk or another program might.
  auto set_key = [&](const std::vector<std::uint8_t>& key) {
    // A second connection to the SQLite file that the running daemon uses. It is closed when the
    // lambda returns, before the next command is sent.
    auto db = zarnu_common::sqlite::Connection::open((dir_.path() / "data").string());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->execute("UPDATE client_version SET key = ? WHERE eid = "
                            "(SELECT id FROM client_entry WHERE name = 'a.txt')",
                            {key})
                    .ok());
  };
  // A file whose key stays intact. After the node has stopped, exporting it has to fail for want
  // of the node and not because of a damaged key.
  ASSERT_EQ(add(local("c.txt", "c"), "/docs/c.txt"), "Success");
  // 32 bytes load as a key, so the export gets as far as decryption and fails there.
  set_key(std::vector<std::uint8_t>(32, 1));
  EXPECT_EQ(get("/docs/a.txt", (local_ / "a-back").string()), "Failure: [E30210] file decryption error");
  // Five bytes are no usable key, so the row itself cannot be loaded. Even a plain listing fails
  // then, and the two commands report it under different codes, E30000 and E30200.
  set_key(std::vector<std::uint8_t>(5, 1));
  const std::string listing = call("files_version_ls", path_record("FilesVersionLs", "/docs/a.txt"));
  EXPECT_EQ(listing.rfind("Failure: [E30000] ", 0), 0u) << listing;
  const std::string export_text = get("/docs/a.txt", (local_ / "a-back").string());
  EXPECT_EQ(export_text.rfind("Failure: [E30200] ", 0), 0u) << export_text;
  // Only the version row is damaged. files_stat still knows the entry and its plain size, one byte
  // for "a".
  EXPECT_EQ(stat("/docs/a.txt")["size"], 1);

  // IPFS failures come through unchanged: the node gone...
  ASSERT_EQ(call("ipfs_daemon_stop"), "Success");
  // The line may come after the command's answer. Waiting for it makes sure the next requests meet
  // a node that has been killed.
  ASSERT_TRUE(daemon_->wait_for_output("Kill process: "));
  // A node has run in this daemon, so the failure is E20004, from the request itself. Without any
  // earlier start it is E20003, as WithoutANode shows.
  const std::string gone = add(local("b.txt", "b"), "/docs/b.txt");
  EXPECT_EQ(gone.rfind("Failure: [E20004] ", 0), 0u) << gone;
  const std::string unreadable = get("/docs/c.txt", (local_ / "c-back").string());
  EXPECT_EQ(unreadable.rfind("Failure: [E20004] ", 0), 0u) << unreadable;
  // c.txt is still there after its failed export, and b.txt never became an entry.
  EXPECT_EQ(names("/docs"), (Names{"a.txt", "c.txt", "sub/"}));
}

TEST_F(FilesRpc, WithoutANode) {
  // No node has ever run: content cannot move, the tree still works.
  EXPECT_EQ(add(local("a.txt", "a"), "/a.txt"), "Failure: [E20003] start ipfs daemon process first");
  // The failed add is undone completely: no entry without content stays in the tree.
  EXPECT_EQ(names("/"), Names{});
  // An empty file needs the node too, because even no content is sealed into one chunk of 16
  // bytes.
  EXPECT_EQ(add(local("empty", ""), "/empty"), "Failure: [E20003] start ipfs daemon process first");
  EXPECT_EQ(mkdir("/d", false), "Success");
  EXPECT_EQ(names("/"), Names{"d/"});
}

// The node's process id, from the daemon's "Start process: <pid>" line.
int node_pid(DaemonProcess& daemon) {
  // The match refers into `out`, so the text has to stay in a named variable until the number is
  // read. The first match is taken, which is enough for a test that starts one node.
  std::smatch found;
  const std::string out = daemon.output();
  if (!std::regex_search(out, found, std::regex("Start process: ([0-9]+)"))) return -1;
  return std::stoi(found[1]);
}

// Waits until the process has begun reading the file: its descriptor's
// offset has moved. Seeing the file merely open is too early, as the size
// taken at open may not have been taken yet.
bool reads_from(pid_t pid, const fs::path& file) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  // Up to 2000 rounds with 5 ms between them, so it gives up after roughly ten seconds and returns
  // false.
  for (int i = 0; i < 2000; ++i) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
      // A descriptor may be closed between the listing and this call. read_symlink then sets ec
      // and returns an empty path, which does not match, and the search goes on.
      if (fs::read_symlink(fd.path(), ec) != file) continue;
      std::ifstream info(proc / "fdinfo" / fd.path().filename());
      std::string key;
      long long pos = 0;
      if (info >> key >> pos && key == "pos:" && pos > 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(FilesRpc, ALocalFileThatChangesUnderAnAdd) {
  start_node();
  const int node = node_pid(*daemon_);
  // Must be fatal: kill() with -1, the value for "not found", would signal every process the test
  // is allowed to signal.
  ASSERT_GT(node, 0) << daemon_->output();
  // Four blocks of the add: with the node held still, the add reads its
  // first block, writes that block's first chunk (which waits for the
  // node) and reads the second block meanwhile, and no more. With two
  // blocks it could have read the whole file before the test cut it.
  const std::string content = random_bytes(16 * 1048576, 4);

  // The node is held still, so the add is caught with the file open and
  // its content only partly read; then the file is cut or unlinked.
  auto add_while = [&](const std::string& name, const std::function<void(const fs::path&)>& change) {
    // The file is written in full before the node is stopped, so the only change during the add is
    // the one `change` makes.
    const std::string source = local(name, content);
    ::kill(node, SIGSTOP);
    std::string answer;
    // The add cannot finish while the node is held, so it runs on a thread of its own and leaves
    // this one free to change the file and wake the node.
    std::thread adding([&] { answer = add(source, "/" + name); });
    const bool caught = reads_from(daemon_->pid(), source);
    // If the add was never seen reading, the file is left alone, but the node is woken all the
    // same. Otherwise the add would stay blocked and the join would not return.
    if (caught) change(source);
    ::kill(node, SIGCONT);
    // `answer` is written by the other thread, so it may be read only after this join. The check
    // on `caught` also waits until here, so that the thread is always joined first.
    adding.join();
    EXPECT_TRUE(caught);
    return answer;
  };

  // Cut: what was read would pass for the whole file. Nothing is stored.
  const std::string cut = add_while("cut.bin", [](const fs::path& p) { fs::resize_file(p, 0); });
  EXPECT_EQ(cut, "Failure: [E30207] file read error `" + (local_ / "cut.bin").string() + "`");
  // Neither an entry nor a row for files_diff remains from the part that had been read.
  EXPECT_EQ(names("/"), Names{});
  EXPECT_EQ(diff("/"), Names{});

  // Unlinked: the open file still holds all of it, and all of it is stored.
  EXPECT_EQ(add_while("gone.bin", [](const fs::path& p) { fs::remove(p); }), "Success");
  EXPECT_EQ(get("/gone.bin", (local_ / "gone.back").string()), "Success");
  // Compared as a plain condition, because EXPECT_EQ would print both 16 MiB strings on a
  // mismatch.
  EXPECT_TRUE(read_file(local_ / "gone.back") == content);

  // The daemon goes on serving.
  EXPECT_EQ(names("/"), Names{"gone.bin"});
}

TEST_F(FilesRpc, ParamsThroughTheRealMethods) {
  // Replies are compared as whole texts. Parsing and dumping with ordered keys evens out spacing
  // but keeps the order of members, so that order is part of what is checked.
  auto answer = [&](const std::string& method, const std::string& params) { return reply(method, params).dump(); };
  auto result = [](const std::string& value) { return R"({"jsonrpc":"2.0","result":)" + value + R"(,"id":1})"; };
  // -32602 is JSON-RPC's code for invalid params. dump() adds the quotes around the message and
  // escapes those inside it, such as in `string "/"`.
  auto invalid = [](const std::string& data) {
    return R"({"jsonrpc":"2.0","error":{"code":-32602,"data":)" + Json(data).dump() +
           R"(,"message":"Invalid params"},"id":1})";
  };
  const std::string empty = result(R"({"FilesLsOutput":[]})");
  // The error for an unknown tag lists all the record tags in this order, those of other command
  // groups included. A new record type therefore changes this text.
  const std::string tags =
      "`FilesAdd`, `FilesCp`, `FilesDiff`, `FilesGet`, `FilesLs`, `FilesMkdir`, `FilesMv`, `FilesPull`, "
      "`FilesPush`, `FilesRm`, `FilesStat`, `FilesVersionLs`, `InviteCreate`, `PassAccept`, `PassCreate`, "
      "`PassJoin`, `PassLs`, `PassReject`, `ShareCreate`";
  struct Case {
    const char* what;
    std::string method, params, answer;
  };
  // Columns count from the start of the params text, not of the request. In
  // `[{"FilesVersionLs":{"path":null}}]` the null ends at column 31. For a duplicate key the
  // position is just after its colon: the second "param" ends at 34 and is reported at 35. A
  // record may also be an array of its fields in order, and then its length must match exactly.
  const Case cases[] = {
      {"named", "files_ls", R"({"param":{"FilesLs":{"path":"/"}}})", empty},
      {"named, other members skipped", "files_ls", R"({"x":[1],"param":{"FilesLs":{"depth":{"a":1},"path":"/"}}})",
       empty},
      {"positional", "files_ls", R"([{"FilesLs":["/"]},"ignored"])", empty},
      {"empty array", "files_ls", "[]", invalid("No more params")},
      {"no params", "files_ls", "", invalid("No more params")},
      {"a scalar", "files_ls", "7", invalid(R"(Invalid params. Expected one of '[', ']' or ',' but found "7")")},
      {"missing param", "files_ls", R"({"FilesLs":{"path":"/"}})",
       invalid("missing field `param` at line 1 column 24")},
      {"duplicate param", "files_ls", R"({"param":{"FilesLs":["/"]},"param":{"FilesLs":["/"]}})",
       invalid("duplicate field `param` at line 1 column 35")},
      {"a record of another type", "files_ls", R"({"param":{"FilesStat":{"path":"/"}}})",
       result(R"({"Failure":"[E00001] unexpected param"})")},
      {"an unknown tag", "files_ls", R"([{"FilesList":{"path":"/"}}])",
       invalid("unknown variant `FilesList`, expected one of " + tags + " at line 1 column 14")},
      {"a record that is a text", "files_ls", R"([{"FilesLs":"/"}])",
       invalid(R"(invalid type: string "/", expected struct FilesLs at line 1 column 15)")},
      {"keys are case-sensitive", "files_ls", R"([{"FilesLs":{"Path":"/"}}])",
       invalid("missing field `path` at line 1 column 24")},
      {"no default for recursive", "files_mkdir", R"([{"FilesMkdir":{"path":"/a"}}])",
       invalid("missing field `recursive` at line 1 column 28")},
      {"a text for a boolean", "files_mkdir", R"([{"FilesMkdir":["/a","true"]}])",
       invalid(R"(invalid type: string "true", expected a boolean at line 1 column 27)")},
      {"array too short", "files_add", R"([{"FilesAdd":["/tmp/a"]}])",
       invalid("invalid length 1, expected struct FilesAdd with 2 elements at line 1 column 23")},
      {"array too long", "files_cp", R"([{"FilesCp":["/a","/b","/c"]}])",
       invalid("trailing characters at line 1 column 24")},
      {"source given twice", "files_add", R"([{"FilesAdd":{"source":"/a","source":"/b","dest":"/c"}}])",
       invalid("duplicate field `source` at line 1 column 37")},
      {"null for a path", "files_version_ls", R"([{"FilesVersionLs":{"path":null}}])",
       invalid("invalid type: null, expected a string at line 1 column 31")},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.method, c.params), c.answer) << c.what;
  // Every file command is there under its own method, the two of
  // synchronisation too: without a share a push of "/" reaches no keeper.
  for (const char* method : {"files_add", "files_get", "files_cp", "files_mv"}) {
    // A record of the wrong type is enough to show that the method exists and checks its tag,
    // without local files or a running node.
    EXPECT_EQ(answer(method, R"([{"FilesRm":["/"]}])"), result(R"({"Failure":"[E00001] unexpected param"})")) << method;
  }
  EXPECT_EQ(answer("files_push", R"([{"FilesPush":["/"]}])"), result(R"({"Success":null})"));
  // Swapping the two records shows that push and pull are not bound to each other's method.
  EXPECT_EQ(answer("files_push", R"([{"FilesPull":["/"]}])"), result(R"({"Failure":"[E00001] unexpected param"})"));
  EXPECT_EQ(answer("files_pull", R"([{"FilesPush":["/"]}])"), result(R"({"Failure":"[E00001] unexpected param"})"));
}

// Built without the fixture, since it has to end one daemon and start another on the same
// directory and ports.
TEST(FilesStartUp, ASecondStartKeepsTheTree) {
  TempDir dir;
  const Ports ports{free_port(), free_port(), free_port()};
  dir.write("config", config_text(ports));
  auto call = [&](const std::string& body) { return rpc_post(ports.daemon, body).body; };
  const std::string ls = R"({"jsonrpc":"2.0","id":1,"method":"files_ls","params":[{"FilesLs":["/"]}]})";
  {
    // The inner scope destroys the first daemon before the second one takes over its ports and
    // database.
    DaemonProcess daemon(dir.path());
    ASSERT_TRUE(daemon.start_serving()) << daemon.output();
    EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":1,"method":"files_mkdir","params":[{"FilesMkdir":["/kept",false]}]})"),
              R"({"jsonrpc":"2.0","result":{"Success":null},"id":1})");
  }
  DaemonProcess again(dir.path());
  ASSERT_TRUE(again.start_serving()) << again.output();
  const Json listed = Json::parse(call(ls))["result"]["FilesLsOutput"];
  // Exactly one entry: the second start neither lost the directory nor added anything to the tree.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "kept");
  EXPECT_EQ(listed[0]["is_dir"], true);
}

TEST(FilesStartUp, ADatabaseThatCannotBeOpenedEndsTheProcess) {
  TempDir dir;
  dir.write("config", config_text({free_port(), free_port(), free_port()}));
  // SQLite cannot open a directory as a database file, which makes the failure certain whatever
  // rights the test runs with.
  fs::create_directories(dir.path() / "data");  // a folder where the database file belongs
  DaemonProcess daemon(dir.path());
  // The input is written directly, without start_serving(), because this process is expected to
  // end and never to serve.
  daemon.write_input("y\n");
  // Waiting for the exit comes first, so the output checked below is that of a finished process.
  EXPECT_EQ(daemon.wait_exit(), 101) << daemon.output();
  // The keeper's tables are the first that the start-up makes.
  EXPECT_NE(daemon.output().find("[E32200] unable to open database file: data"), std::string::npos) << daemon.output();
  // The start-up failed before the daemon announced a listening port.
  EXPECT_EQ(daemon.output().find("Listening on"), std::string::npos);
}

}  // namespace
}  // namespace zarnu::testing
