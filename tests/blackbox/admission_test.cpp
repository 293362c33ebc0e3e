// Admission through JSON-RPC: invites, passes, accepting, rejecting and
// joining, with real daemons in a network namespace of the test's own. Each
// daemon has its own Kubo-compatible node; the nodes share one
// IPFS_LOCAL_NETWORK folder and know only the relay program as bootstrap.
// The first daemon runs the keeper and creates the share.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/src/sqlite.h"
#include "libp2p/src/base58.h"
#include "protocol/src/client/messages/messages.h"
#include "tests/blackbox/daemon_process.h"
#include "tests/blackbox/kubo_node.h"
#include "tests/support/file_content.h"
#include "tests/support/free_port.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"
#include "tools/kubo/tests/node_process.h"
#include "tools/relay/tests/relay_process.h"

namespace zarnu::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// One daemon with its node.
class Member {
 public:
  // Brings one daemon up to a running node. The ports and the bootstrap list are changed between
  // ipfs_init and ipfs_daemon_start, when the repo is set up but its node does not run yet. The
  // checks are EXPECT because gtest's ASSERT macros cannot be used in a constructor; after a
  // failed step the next ones still run.
  Member(const fs::path& network, const std::string& relay) {
    ports_ = {free_port(), free_port(), free_port()};
    dir_.write("config", config_text(ports_));
    install_node(dir_.path());
    DaemonProcess::Options options;
    options.env["IPFS_LOCAL_NETWORK"] = network.string();
    daemon_.emplace(dir_.path(), options);
    EXPECT_TRUE(daemon_->start_serving()) << daemon_->output();
    EXPECT_EQ(call("ipfs_init"), "Success");
    move_node_ports(dir_.path());
    const std::string repo = (dir_.path() / "repo").string();
    // The list is emptied before the relay is added; in the other order, --all would drop the
    // relay too.
    EXPECT_EQ(zarnu_kubo::testing::run_cli({"--repo-dir", repo, "bootstrap", "rm", "--all"}, dir_.path()).status, 0);
    EXPECT_EQ(zarnu_kubo::testing::run_cli({"--repo-dir", repo, "bootstrap", "add", relay}, dir_.path()).status, 0);
    EXPECT_EQ(call("ipfs_daemon_start"), "Success");
  }
  // The body runs before the fields are destroyed, so the daemon is still there to take the call.
  // The answer is ignored: a test may have stopped the node already.
  ~Member() { call("ipfs_daemon_stop"); }

  // Gives the answer as text: "Success", "Failure: ..." or a JSON object with one tag. A null
  // record stands for a method called without parameters.
  std::string call(const std::string& method, const Json& record = nullptr) {
    return call_method(*daemon_, ports_.daemon, method, record);
  }
  // The value of a tagged output, or null for any other answer.
  Json value(const std::string& method, const Json& record = nullptr) {
    const auto answer = call(method, record);
    // With exceptions off, a "Failure: ..." text gives a discarded value and does not throw. So
    // value() also checks for success: {"PassPendingOutput":[...]} gives the array, and anything
    // without exactly one key fails the test. The tag itself is not compared.
    const auto parsed = Json::parse(answer, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 1) {
      ADD_FAILURE() << method << ": " << answer;
      return nullptr;
    }
    return parsed.begin().value();
  }
  // Counts in the daemon's database file directly, while the daemon runs, so a test sees what was
  // written and not what a method reports. The table name is put into the SQL text because a name
  // cannot be a bound parameter. A failed query gives 0 but also fails the test, so it cannot pass
  // for an empty table.
  std::uint64_t rows(const std::string& table) {
    auto db = zarnu_common::sqlite::Connection::open((dir_.path() / "data").string());
    EXPECT_TRUE(db.ok());
    auto n = db->query_one("SELECT count(*) FROM " + table, {}, [](zarnu_common::sqlite::Row& r) { return r.u64(0); });
    EXPECT_TRUE(n.ok());
    return n.ok() && n->has_value() ? **n : 0;
  }
  // The Client console lines since `from`, without colours.
  std::vector<std::string> client_lines(std::size_t from = 0) {
    const std::regex colour("\x1b\\[[0-9;]*m");
    // `from` is an offset into the raw output, as output_size() gives it, so the cut comes before
    // the colours are removed. They must go before the lines are matched, since a colour code at
    // the start would hide the prefix.
    const std::string output = std::regex_replace(daemon_->output().substr(from), colour, "");
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
      // rfind at position 0 is a test for a prefix; "Client | " has 9 characters, which substr(9)
      // drops.
      if (line.rfind("Client | ", 0) == 0) lines.push_back(line.substr(9));
    }
    return lines;
  }
  std::size_t output_size() { return daemon_->output().size(); }
  std::string output() { return daemon_->output(); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  // Fields are destroyed in reverse order, so the daemon goes before the directory it works in.
  TempDir dir_;
  Ports ports_{};
  std::optional<DaemonProcess> daemon_;
};

// Wraps the members under the record's tag: param("PassLs", {{"sid", s}}) gives
// {"PassLs":{"sid":s}}.
Json param(const std::string& tag, Json members) { return Json{{tag, std::move(members)}}; }

// Owns the namespace, the relay, the shared network folder and the members, and wraps the JSON-RPC
// methods. The wrappers that return an id or a code give "" when the answer is not usable, with
// the failure already recorded; a test asserts on that where going on would make no sense.
class Admission : public ::testing::Test {
 protected:
  // The namespace is entered before the relay and the members start, because a child process
  // inherits the network namespace of the thread that creates it. The relay must be ready before
  // the first member, which takes its address as bootstrap.
  void SetUp() override {
    ZARNU_REQUIRE_NETNS();
    namespace_ = &topology_.add_namespace("admission");
    ASSERT_TRUE(topology_.ok()) << topology_.error();
    inside_.emplace(*namespace_);
    ASSERT_TRUE(inside_->ok());
    relay_.emplace(std::vector<std::string>{"--listen", "/ip4/127.0.0.1/tcp/" + std::to_string(free_port()),
                                            "--allow-private-dialback"});
    ASSERT_TRUE(relay_->ready()) << relay_->output();
  }
  void TearDown() override {
    // Printed before the members are cleared, as the output goes with them.
    if (HasFailure()) {
      for (auto& m : members_) std::cout << "---- daemon in " << m->dir() << "\n" << m->output();
    }
    // The members end here, while the relay and the namespace still exist; those are destroyed
    // later with the fixture.
    members_.clear();
  }

  // The vector holds pointers, so a reference returned earlier stays valid when it grows. The
  // tests rely on this: they keep `a` while adding further members.
  Member& add_member() {
    members_.push_back(std::make_unique<Member>(network_.path(), relay_->addresses().at(0).to_string()));
    return *members_.back();
  }

  // A keeper on `m` and a share of the new directory `path`; its id.
  std::string share(Member& m, const std::string& path) {
    // A second share on the same daemon finds the keeper running and uses it, so the tests can
    // call share() repeatedly.
    if (m.call("keeper_status").find("Running") == std::string::npos) {
      EXPECT_EQ(m.call("keeper_start"), "Success");
    }
    EXPECT_EQ(m.call("files_mkdir", param("FilesMkdir", {{"path", path}, {"recursive", true}})), "Success");
    const auto info = m.value("share_create", param("ShareCreate", {{"path", path}}));
    return info.is_object() ? info.value("id", "") : "";
  }
  // A null name leaves the naming to the daemon, which takes the share's folder: a code for
  // /Photos says "Photos". An empty string is a name that was given, and MountNames shows that it
  // leads to another mount.
  std::string invite(Member& m, const std::string& sid, const Json& name = nullptr) {
    const auto code = m.value("invite_create", param("InviteCreate", {{"sid", sid}, {"name", name}}));
    return code.is_string() ? code.get<std::string>() : "";
  }
  std::string pass(Member& m, const std::string& code, const Json& name = nullptr, const Json& message = nullptr) {
    const auto pid =
        m.value("pass_create", param("PassCreate", {{"invite", code}, {"name", name}, {"message", message}}));
    return pid.is_string() ? pid.get<std::string>() : "";
  }
  std::string accept(Member& m, const std::string& sid, const std::string& pid) {
    return m.call("pass_accept", param("PassAccept", {{"sid", sid}, {"pid", pid}}));
  }
  // Without a path the share is mounted at the root of the member's tree, as /Photos for a share
  // named Photos.
  std::string join(Member& m, const std::string& pid, const Json& path = nullptr) {
    return m.call("pass_join", param("PassJoin", {{"pid", pid}, {"path", path}}));
  }
  Json pass_ls(Member& m, const std::string& sid) { return m.value("pass_ls", param("PassLs", {{"sid", sid}})); }

  Topology topology_;
  const Namespace* namespace_ = nullptr;
  std::optional<InsideNamespace> inside_;
  std::optional<zarnu_relay::testing::RelayProcess> relay_;
  TempDir network_;
  std::vector<std::unique_ptr<Member>> members_;
};

// Follows one pass from its filing to the mount and looks at both sides after each step. The
// newcomer's row counts show that a join that fails leaves nothing half done, which is what allows
// the same pid to be used again.
TEST_F(Admission, ANewcomerIsInvitedAcceptedAndJoins) {
  auto& a = add_member();
  auto& b = add_member();
  const auto sid = share(a, "/Photos");
  ASSERT_FALSE(sid.empty());
  const auto code = invite(a, sid);
  ASSERT_FALSE(code.empty());

  const auto pid = pass(b, code, "Bob", "let me in");
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(b.call("pass_pending"), R"({"PassPendingOutput":[{"pid":")" + pid + R"("}]})");
  EXPECT_EQ(pass_ls(a, sid), Json::parse(R"([{"pid":")" + pid + R"(","name":"Bob","message":"let me in"}])"));

  // Not accepted yet: nothing is created, and the same join works later.
  ASSERT_EQ(b.call("files_mkdir", param("FilesMkdir", {{"path", "/shared"}, {"recursive", false}})), "Success");
  // Counted after files_mkdir, so the row of /shared belongs to the baseline and an equal count
  // means that the failed join added no entry.
  const auto entries = b.rows("client_entry");
  EXPECT_EQ(join(b, pid, "/shared"), "Failure: [E30001] data inconsistency error");
  EXPECT_EQ(b.rows("client_entry"), entries);
  EXPECT_EQ(b.rows("client_share"), 0u);
  EXPECT_EQ(b.rows("client_identity"), 0u);

  EXPECT_EQ(accept(a, sid, pid), "Success");
  EXPECT_EQ(pass_ls(a, sid), Json::array());
  // The newcomer is a member already: the keeper refuses its second row.
  const auto again = accept(a, sid, pid);
  // Just the code is compared; the text behind it is left open and printed on failure.
  EXPECT_EQ(again.rfind("Failure: [E32200] ", 0), 0u) << again;
  // The given path is the parent: the share's name is added to it, so /shared and Photos give
  // /shared/Photos.
  EXPECT_EQ(join(b, pid, "/shared"), R"({"PassJoinOutput":{"id":")" + sid + R"(","path":"/shared/Photos"}})");
  EXPECT_EQ(b.call("share_ls"), R"({"ShareLsOutput":[{"id":")" + sid + R"(","path":"/shared/Photos"}]})");

  // A second join opens the verdict again but writes nothing.
  const auto before = b.rows("client_entry");
  EXPECT_EQ(join(b, pid, "/shared"), "Failure: [E30007] share already exists `/shared/Photos`");
  EXPECT_EQ(b.rows("client_entry"), before);
  // Joining does not take the pass off the newcomer's list, so its pid can still be looked up.
  EXPECT_EQ(b.call("pass_pending"), R"({"PassPendingOutput":[{"pid":")" + pid + R"("}]})");

  // The joined member invites in turn: its code names its own mount.
  const auto second = invite(b, sid);
  auto read = zarnu_protocol::client::messages::read_invite_code(second);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->share_name(), "Photos");
  EXPECT_EQ(read->id().size(), 32u);
}

// Compares whole answers, so the code counts as much as the text. "data inconsistency error" is
// E30001 for a pid that this daemon never filed, but E32201 for an invite that the keeper does not
// hold. Later steps use up the good code and stop the keeper and the node, so their order matters.
TEST_F(Admission, RefusalsOfInvitesPassesAndJoins) {
  auto& a = add_member();
  auto& b = add_member();
  const auto sid = share(a, "/Photos");
  ASSERT_FALSE(sid.empty());
  const auto other_sid = share(a, "/Other");
  const auto code = invite(a, sid);
  auto parsed = zarnu_protocol::client::messages::read_invite_code(code);
  ASSERT_TRUE(parsed.ok());
  // Each variant copies the good invite and changes one field, so the answer can come from that
  // field alone. 31 bytes are one short of the length wanted; the unknown id has the right length
  // and fails on the lookup instead.
  auto short_key = *parsed;
  short_key.set_key(std::string(31, '\x01'));
  auto unknown_invite = *parsed;
  unknown_invite.set_id(std::string(32, '\x02'));
  auto short_invite = *parsed;
  short_invite.set_id(std::string(31, '\x02'));
  using zarnu_protocol::client::messages::invite_code;
  // A share whose folder is gone names itself no more.
  const auto gone_sid = share(a, "/Gone");
  ASSERT_EQ(a.call("files_rm", param("FilesRm", {{"path", "/Gone"}})), "Success");
  // Good Base58 that decodes to 31 bytes, so it fails on the length and not on a character.
  const std::string sid31 = libp2p::base58::encode(std::vector<std::uint8_t>(31, 7));

  struct Case {
    const char* what;
    Member* member;
    std::string method;
    Json record;
    std::string answer;
  };
  // The byte named counts from 0, so a line break added to a code of 300 characters is at byte
  // 300. 4097 characters are one past the limit. The single byte 0xFF announces another varint
  // byte that does not follow. The sid serves as a pid never filed because it has the form of an
  // id and gets as far as the lookup. The last case sends a record whose tag belongs to another
  // method.
  const Case cases[] = {
      {"a code with a leading blank", &b, "pass_create", param("PassCreate", {{"invite", " " + code}}),
       "Failure: [E30003] provided string contained invalid character ' ' at byte 0"},
      {"a code with a line break", &b, "pass_create", param("PassCreate", {{"invite", code + "\n"}}),
       "Failure: [E30003] provided string contained invalid character '\\n' at byte " + std::to_string(code.size())},
      {"a code that is not Base58", &b, "pass_create", param("PassCreate", {{"invite", "0" + code}}),
       "Failure: [E30003] provided string contained invalid character '0' at byte 0"},
      {"a code past 4,096 characters", &b, "pass_create", param("PassCreate", {{"invite", std::string(4097, '2')}}),
       "Failure: [E30003] provided string of 4097 characters is longer than the 4096 decoded"},
      {"a code with a short key", &b, "pass_create",
       param("PassCreate", {{"invite", zarnu_protocol::client::messages::invite_code(short_key)}}),
       "Failure: [E30012] not enough bytes (need 32, got 31)"},
      {"a sid of 31 bytes", &a, "invite_create", param("InviteCreate", {{"sid", sid31}}),
       "Failure: [E30002] data conversion error"},
      {"pass_ls of a sid of 31 bytes", &a, "pass_ls", param("PassLs", {{"sid", sid31}}),
       "Failure: [E30002] data conversion error"},
      {"a share this daemon does not hold", &b, "pass_ls", param("PassLs", {{"sid", sid}}),
       "Failure: [E30001] data inconsistency error"},
      {"a pid this daemon never filed", &b, "pass_join", param("PassJoin", {{"pid", sid}}),
       "Failure: [E30001] data inconsistency error"},
      {"a pid that is not Base58", &a, "pass_accept", param("PassAccept", {{"sid", sid}, {"pid", "0"}}),
       "Failure: [E30003] provided string contained invalid character '0' at byte 0"},
      {"bytes that are no Invite", &b, "pass_create",
       param("PassCreate", {{"invite", libp2p::base58::encode(std::vector<std::uint8_t>{0xFF})}}),
       "Failure: [E30004] failed to decode Protobuf message: invalid varint"},
      {"an invite the keeper does not hold", &b, "pass_create",
       param("PassCreate", {{"invite", invite_code(unknown_invite)}}), "Failure: [E32201] data inconsistency error"},
      {"an invite id of 31 bytes", &b, "pass_create", param("PassCreate", {{"invite", invite_code(short_invite)}}),
       "Failure: [E32202] data conversion error"},
      {"no name and the shared folder removed", &a, "invite_create",
       param("InviteCreate", {{"sid", gone_sid}, {"name", nullptr}}), "Failure: [E30201] data inconsistency error"},
      {"another record", &a, "pass_reject", param("PassLs", {{"sid", sid}}), "Failure: [E00001] unexpected param"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and `what` tells which one it was.
  for (const auto& c : cases) EXPECT_EQ(c.member->call(c.method, c.record), c.answer) << c.what;
  EXPECT_EQ(b.rows("client_pass"), 0u);
  EXPECT_FALSE(invite(a, gone_sid, "named").empty()) << "a name given needs no folder";

  // A name too long for a code that pass_create reads is refused before
  // the keeper files an invite for it; a long one that fits reads back.
  const auto invites = a.rows("keeper_invite");
  // Base58 takes about 1.366 characters for a byte. A name of 3000 bytes alone needs about 4097,
  // past the limit before the id and the key are added; 2800 bytes need about 3824, which leaves
  // some 270 for the rest.
  const auto too_long =
      a.call("invite_create", param("InviteCreate", {{"sid", sid}, {"name", std::string(3000, 'n')}}));
  EXPECT_EQ(too_long.rfind("Failure: [E30003] provided string of ", 0), 0u) << too_long;
  EXPECT_NE(too_long.find(" characters is longer than the 4096 decoded"), std::string::npos) << too_long;
  EXPECT_EQ(a.rows("keeper_invite"), invites);
  const auto long_code = invite(a, sid, std::string(2800, 'n'));
  auto long_invite = zarnu_protocol::client::messages::read_invite_code(long_code);
  ASSERT_TRUE(long_invite.ok()) << long_code.size();
  EXPECT_EQ(long_invite->share_name(), std::string(2800, 'n'));

  // One code used twice on one daemon: the keeper files both passes, the
  // second one cannot be kept here.
  const auto pid = pass(b, code);
  ASSERT_FALSE(pid.empty());
  const auto twice = b.call("pass_create", param("PassCreate", {{"invite", code}}));
  // The prefix and the column are compared, and the wording between them is left open. The column
  // shows that the row was refused for an invite already used here.
  EXPECT_EQ(twice.rfind("Failure: [E30000] ", 0), 0u) << twice;
  EXPECT_NE(twice.find("client_pass.iid"), std::string::npos) << twice;

  // A pass of another share is no pass of this one.
  EXPECT_EQ(accept(a, other_sid, pid), "Failure: [E32201] data inconsistency error");
  // A rejected pass is gone at the keeper.
  EXPECT_EQ(a.call("pass_reject", param("PassReject", {{"sid", sid}, {"pid", pid}})), "Success");
  // The code tells a rejected pass from one that still waits: the join before the verdict in the
  // test above failed with E30001.
  EXPECT_EQ(join(b, pid), "Failure: [E32201] data inconsistency error");
  EXPECT_EQ(b.rows("client_share"), 0u);

  // A keeper that is gone: the connection's own text, within its bound.
  ASSERT_EQ(a.call("keeper_stop"), "Success");
  const auto gone = a.call("pass_ls", param("PassLs", {{"sid", sid}}));
  // Whether the keeper's side closed before or after the request went.
  const std::vector<std::string> connection_texts = {"Failure: Connection was closed before a response was received",
                                                     "Failure: Failed to dial the requested peer"};
  EXPECT_NE(std::find(connection_texts.begin(), connection_texts.end(), gone), connection_texts.end()) << gone;

  // A newcomer without its node cannot find the keeper: the IPFS error as
  // it is.
  ASSERT_EQ(b.call("ipfs_daemon_stop"), "Success");
  const auto no_node = b.call("pass_create", param("PassCreate", {{"invite", code}}));
  // The prefix stops after three digits of the code, so the exact IPFS error is left open.
  EXPECT_EQ(no_node.rfind("Failure: [E200", 0), 0u) << no_node;
  // The one row is the pass filed first; neither the second use of the code nor the call without a
  // node added another.
  EXPECT_EQ(b.rows("client_pass"), 1u);
}

// One pass that cannot be opened must not hide the others. It stays in the list with its pid, so
// that the share's holder can reject it.
TEST_F(Admission, PassLsListsManyPassesAndOneThatCannotBeOpened) {
  auto& a = add_member();
  const auto sid = share(a, "/Photos");
  ASSERT_FALSE(sid.empty());
  std::vector<std::string> pids;
  for (int i = 0; i < 4; ++i) {
    // Each pass comes from a daemon of its own, with an invite of its own. The pids are kept in
    // the order of filing, and the check below by index expects pass_ls to list them in that
    // order.
    auto& n = add_member();
    pids.push_back(pass(n, invite(a, sid), "newcomer " + std::to_string(i), std::string(100, 'm')));
  }
  // A code whose key was altered: its content opens under no invite key.
  auto altered = zarnu_protocol::client::messages::read_invite_code(invite(a, sid));
  ASSERT_TRUE(altered.ok());
  // The key keeps its length of 32, so the code is still well formed and pass_create succeeds; the
  // trouble shows when `a` tries to open the content.
  altered->set_key(std::string(32, '\x05'));
  auto& odd = add_member();
  const auto odd_pid = pass(odd, zarnu_protocol::client::messages::invite_code(*altered), "odd");
  ASSERT_FALSE(odd_pid.empty());

  // Taken before pass_ls, so the search below sees just the console lines written from here on.
  const auto from = a.output_size();
  const auto listed = pass_ls(a, sid);
  ASSERT_TRUE(listed.is_array());
  // Must hold before the loop: indexing a constant JSON array past its end is undefined.
  ASSERT_EQ(listed.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(listed[i],
              Json({{"pid", pids[i]}, {"name", "newcomer " + std::to_string(i)}, {"message", std::string(100, 'm')}}));
  }
  EXPECT_EQ(listed[4], Json({{"pid", odd_pid}, {"name", nullptr}, {"message", nullptr}}));
  const auto lines = a.client_lines(from);
  // The whole line is compared, including the three blanks before the error.
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "Unreadable pass - pid: " + odd_pid + "   [E30011] verification failure"),
      lines.end());
  // It cannot be accepted, and can be rejected.
  EXPECT_EQ(accept(a, sid, odd_pid), "Failure: [E30011] verification failure");
  EXPECT_EQ(a.call("pass_reject", param("PassReject", {{"sid", sid}, {"pid", odd_pid}})), "Success");
  EXPECT_EQ(pass_ls(a, sid).size(), 4u);
}

// A mount takes the name in the code, or "share" when that name is empty or contains a slash. When
// the name is taken in the target directory, a number is added: /Photos and /Photos (2) exist, so
// the first share becomes /Photos (3).
TEST_F(Admission, MountNames) {
  auto& a = add_member();
  auto& b = add_member();
  const auto sid = share(a, "/Photos");
  const auto second_sid = share(a, "/Second");
  const auto third_sid = share(a, "/Third");
  ASSERT_FALSE(third_sid.empty());
  for (const auto* dir : {"/Photos", "/Photos (2)", "/docs"}) {
    ASSERT_EQ(b.call("files_mkdir", param("FilesMkdir", {{"path", dir}, {"recursive", false}})), "Success");
  }
  // Any existing file would do as the source; the config of `a` is at hand, and both daemons see
  // the same file system.
  ASSERT_EQ(
      b.call("files_add", param("FilesAdd", {{"source", (a.dir() / "config").string()}, {"dest", "/docs/a.txt"}})),
      "Success");

  struct Case {
    std::string sid;
    Json name;
    Json path;
    std::string mounted;
  };
  // The order matters: the second case takes /docs/share, and so the third, whose name a/b also
  // falls back to "share", gets /docs/share (2).
  const Case cases[] = {
      {sid, nullptr, nullptr, "/Photos (3)"},
      {second_sid, "", "/docs", "/docs/share"},
      {third_sid, "a/b", "/docs", "/docs/share (2)"},
  };
  for (const auto& c : cases) {
    const auto pid = pass(b, invite(a, c.sid, c.name));
    ASSERT_EQ(accept(a, c.sid, pid), "Success");
    // Comparing addresses finds the first case, which works because `c` is a reference into the
    // array. The refused join does not use up the pass: the next one succeeds with the same pid.
    if (&c == &cases[0]) {
      // A file is no place for a mount.
      EXPECT_EQ(join(b, pid, "/docs/a.txt"), "Failure: [E30218] not a directory `/docs/a.txt`");
    }
    EXPECT_EQ(join(b, pid, c.path), R"({"PassJoinOutput":{"id":")" + c.sid + R"(","path":")" + c.mounted + R"("}})");
  }
}

// The whole road: A shares and invites B, B joins and invites C; every
// member's changes reach the others through pushes and pulls, byte for
// byte, and every member lists the same versions of a file. C's changes
// reach A and B only through the sender key that C announces with its
// push: pass_accept hands on the share's first distribution alone.
TEST_F(Admission, ThreeMembersShareChangesBothWays) {
  auto& a = add_member();
  auto& b = add_member();
  auto& c = add_member();
  TempDir local;
  // Makes a file whose bytes follow from its seed and returns its path. After 256 bytes the term i
  // * 31 repeats, but i / 7 has grown by 36 or 37, so neighbouring blocks differ and a misplaced
  // one would show. Another seed gives other bytes at the same size.
  const auto content = [&](const std::string& name, std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 31 + i / 7);
    local.write(name, bytes);
    return (local.path() / name).string();
  };
  const auto add = [&](Member& m, const std::string& source, const std::string& dest) {
    EXPECT_EQ(m.call("files_add", param("FilesAdd", {{"source", source}, {"dest", dest}})), "Success") << dest;
  };
  int exported = 0;
  const auto push = [&](Member& m, const std::string& path) {
    EXPECT_EQ(m.call("files_push", param("FilesPush", {{"path", path}})), "Success");
  };
  const auto pull = [&](Member& m, const std::string& path) {
    EXPECT_EQ(m.call("files_pull", param("FilesPull", {{"path", path}})), "Success");
  };
  // The keeper hands a change out once the second it arrived in has
  // passed: `m` pulls `root` until it holds at `path` the bytes of `source`.
  const auto pulled = [&](Member& m, const std::string& root, const std::string& path, const std::string& source) {
    // The deadline is looked at after an attempt, so at least one is made. A files_get that fails
    // or gives other bytes just means another round, but a files_pull that fails is recorded by
    // pull() and fails the test even if a later round succeeds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      pull(m, root);
      // A new name for each attempt, so a file left by an earlier one cannot be compared by
      // mistake.
      const auto dest = (local.path() / ("out-" + std::to_string(exported++))).string();
      if (m.call("files_get", param("FilesGet", {{"source", path}, {"dest", dest}})) == "Success" &&
          same_content(source, dest)) {
        return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  };

  const auto sid = share(a, "/Photos");
  ASSERT_FALSE(sid.empty());
  // The sizes cover a file without content, one that goes a single byte past 1 MiB, and one of
  // exactly 3 MiB.
  const auto empty = content("empty", 0, 'a');
  const auto odd = content("odd", 1024 * 1024 + 1, 'b');
  const auto big = content("big", 3 * 1024 * 1024, 'c');
  add(a, empty, "/Photos/empty.bin");
  add(a, odd, "/Photos/odd.bin");
  add(a, big, "/Photos/big.bin");
  push(a, "/Photos");

  const auto pid_b = pass(b, invite(a, sid), "Bob", "hello");
  EXPECT_EQ(pass_ls(a, sid), Json::parse(R"([{"pid":")" + pid_b + R"(","name":"Bob","message":"hello"}])"));
  ASSERT_EQ(accept(a, sid, pid_b), "Success");
  ASSERT_EQ(b.call("files_mkdir", param("FilesMkdir", {{"path", "/shared"}, {"recursive", false}})), "Success");
  ASSERT_EQ(join(b, pid_b, "/shared"), R"({"PassJoinOutput":{"id":")" + sid + R"(","path":"/shared/Photos"}})");
  EXPECT_EQ(b.call("share_ls"), R"({"ShareLsOutput":[{"id":")" + sid + R"(","path":"/shared/Photos"}]})");
  EXPECT_TRUE(pulled(b, "/shared", "/shared/Photos/empty.bin", empty));
  EXPECT_TRUE(pulled(b, "/shared", "/shared/Photos/odd.bin", odd));
  EXPECT_TRUE(pulled(b, "/shared", "/shared/Photos/big.bin", big));

  // Same path and size as the version from `a`, so just the bytes tell them apart and the old
  // content cannot satisfy pulled().
  const auto odd_by_b = content("odd-b", 1024 * 1024 + 1, 'x');
  const auto new_by_b = content("new-b", 4096, 'y');
  add(b, odd_by_b, "/shared/Photos/odd.bin");
  add(b, new_by_b, "/shared/Photos/b.txt");
  push(b, "/shared/Photos");
  EXPECT_TRUE(pulled(a, "/Photos", "/Photos/odd.bin", odd_by_b));
  EXPECT_TRUE(pulled(a, "/Photos", "/Photos/b.txt", new_by_b));

  // B admits C on its own.
  const auto pid_c = pass(c, invite(b, sid), "Carol");
  ASSERT_EQ(accept(b, sid, pid_c), "Success");
  ASSERT_EQ(join(c, pid_c), R"({"PassJoinOutput":{"id":")" + sid + R"(","path":"/Photos"}})");
  // From here on, pulls and pushes also name "/", a directory above the mount, and must still
  // reach the share below it.
  EXPECT_TRUE(pulled(c, "/", "/Photos/odd.bin", odd_by_b));
  EXPECT_TRUE(pulled(c, "/", "/Photos/big.bin", big));
  const auto new_by_c = content("new-c", 1000, 'z');
  add(c, new_by_c, "/Photos/c.txt");
  push(c, "/");
  EXPECT_TRUE(pulled(a, "/", "/Photos/c.txt", new_by_c));
  EXPECT_TRUE(pulled(b, "/", "/shared/Photos/c.txt", new_by_c));

  const auto big_by_b = content("big-b", 3 * 1024 * 1024, 'w');
  add(b, big_by_b, "/shared/Photos/big.bin");
  push(b, "/");
  EXPECT_TRUE(pulled(c, "/", "/Photos/big.bin", big_by_b));

  // Sorted, so the comparison is about which versions a member holds and not about their order. An
  // answer that value() refuses comes back as null, which the loop passes over, leaving the list
  // empty.
  const auto vids = [&](Member& m, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& v : m.value("files_version_ls", param("FilesVersionLs", {{"path", path}}))) {
      out.push_back(v.at("vid").get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // `a` has not pulled the last change to big.bin yet; without this its list would lack the
  // version that `b` wrote and `c` already holds.
  EXPECT_TRUE(pulled(a, "/", "/Photos/big.bin", big_by_b));
  for (const auto* file : {"odd.bin", "big.bin", "empty.bin"}) {
    const auto at_a = vids(a, std::string("/Photos/") + file);
    EXPECT_FALSE(at_a.empty()) << file;
    EXPECT_EQ(vids(b, std::string("/shared/Photos/") + file), at_a) << file;
    EXPECT_EQ(vids(c, std::string("/Photos/") + file), at_a) << file;
  }
}

}  // namespace
}  // namespace zarnu::testing
