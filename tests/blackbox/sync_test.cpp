// files_push and files_pull between daemons, each with its Kubo-compatible
// node, in a network namespace of the test's own: the creator keeps its
// share with its own keeper; a second daemon is made a member with the
// rows a join writes.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "common/src/random.h"
#include "groupcred/src/groupcred.h"
#include "libp2p/src/base58.h"
#include "protocol/src/client/commands/files/sync/announcement.h"
#include "protocol/src/keeper/identity/identity.h"
#include "tests/blackbox/keeper_peer.h"
#include "tests/blackbox/sync_network.h"
#include "tests/support/file_content.h"
#include "tests/support/test_member.h"
#include "tools/kubo/tests/node_process.h"

namespace zarnu::testing {
namespace {

using Json = nlohmann::json;
constexpr std::size_t kMiB = 1024 * 1024;

std::string random_content(std::size_t size) {
  std::string content(size, '\0');
  zarnu_common::random_bytes({reinterpret_cast<std::uint8_t*>(content.data()), content.size()});
  return content;
}

// Until the wall clock's second has moved on: versions made before are
// then older than any push that starts after.
void next_second() {
  const auto start = std::time(nullptr);
  while (std::time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARNU_REQUIRE_NETNS();
    network_.emplace();
  }
  void TearDown() override {
    if (HasFailure()) {
      for (auto* node : {a_ ? &*a_ : nullptr, b_ ? &*b_ : nullptr}) {
        if (node != nullptr) std::cout << node->lines();
      }
    }
    b_.reset();
    a_.reset();
  }

  SyncNode& a() {
    if (!a_) a_.emplace(*network_);
    return *a_;
  }
  SyncNode& b() {
    if (!b_) b_.emplace(*network_);
    return *b_;
  }

  // A local file of `size` random bytes added at `dest` of `node`, its
  // directory made as needed.
  std::string add(SyncNode& node, const std::string& dest, std::size_t size) {
    const auto parent = dest.substr(0, dest.rfind('/'));
    if (!parent.empty()) {
      const auto made = node.call("files_mkdir", Json{{"FilesMkdir", {{"path", parent}, {"recursive", true}}}});
      EXPECT_TRUE(made == "Success" || made.rfind("Failure: [E30202] ", 0) == 0) << made;
    }
    const auto content = random_content(size);
    const auto local = files_.path() / ("f" + std::to_string(next_file_++));
    write_file(local, content);
    node.must("files_add", files_add(local.string(), dest));
    return content;
  }
  // The content of `path` at `node`, through files_get.
  std::string get(SyncNode& node, const std::string& path) {
    const auto local = files_.path() / ("g" + std::to_string(next_file_++));
    const auto answer = node.call("files_get", files_get(path, local.string()));
    EXPECT_EQ(answer, "Success") << path;
    return answer == "Success" ? read_file(local) : std::string();
  }
  // Pulls until `path` is there: the keeper hands out an event only once
  // its second has passed.
  void pull_until(SyncNode& node, const std::string& requested, const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      ASSERT_EQ(node.call("files_pull", path_record("FilesPull", requested)), "Success");
      if (node.call("files_stat", path_record("FilesStat", path)).find("FilesStatOutput") != std::string::npos) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    FAIL() << path << " never arrived";
  }
  std::uint64_t count(SyncNode& node, const std::string& sql) {
    auto data = node.data();
    auto n = data.query_one(sql, {}, [](zarnu_common::sqlite::Row& r) { return r.u64(0); });
    EXPECT_TRUE(n.ok()) << sql;
    return n.ok() && n->has_value() ? **n : 0;
  }

  std::optional<SyncNetwork> network_;
  std::optional<SyncNode> a_, b_;
  TempDir files_;
  int next_file_ = 0;
};

TEST_F(Sync, OneDaemonSendsItsVersionsOnceAndPullsNothingOfItsOwn) {
  create_share(a(), "/photos");
  for (int i = 0; i < 7; ++i) add(a(), "/photos/f" + std::to_string(i), 100);
  next_second();
  const auto before_push = a().output_size();
  ASSERT_EQ(a().call("files_push", path_record("FilesPush", "/photos")), "Success");
  EXPECT_EQ(count(a(), "SELECT count(*) FROM keeper_event WHERE action = 1"), 1u);
  EXPECT_EQ(count(a(), "SELECT count(*) FROM keeper_event WHERE action = 2"), 7u);
  const auto pushed = a().lines(before_push);
  EXPECT_EQ(count_of(pushed, "Handling a request Push"), 3u) << pushed;
  EXPECT_EQ(count_of(pushed, "Handling a response Event"), 3u) << pushed;

  // Its own events come back to it, and change nothing.
  const auto versions = count(a(), "SELECT count(*) FROM client_version");
  next_second();
  const auto before_pull = a().output_size();
  ASSERT_EQ(a().call("files_pull", path_record("FilesPull", "/photos")), "Success");
  EXPECT_EQ(count(a(), "SELECT count(*) FROM client_version"), versions);
  EXPECT_EQ(a().lines(before_pull).find("Skipped"), std::string::npos) << a().lines(before_pull);

  // Nothing new: no exchange.
  const auto before_again = a().output_size();
  ASSERT_EQ(a().call("files_push", path_record("FilesPush", "/photos")), "Success");
  EXPECT_EQ(a().lines(before_again).find("Handling a request Push"), std::string::npos);
}

TEST_F(Sync, MembersExchangeFilesUnderTheirOwnMounts) {
  const auto sid = create_share(a(), "/photos");
  // A's own folder of the name B gives its mount.
  const auto own = add(a(), "/private/a.txt", 10);
  add_member(a(), b(), sid, "/shared/private");
  struct File {
    const char* name;
    std::size_t size;
  };
  const File files[] = {{"empty", 0}, {"one-mib-and-one", kMiB + 1}, {"three-mib", 3 * kMiB}, {"a.txt", 20}};
  std::map<std::string, std::string> contents;
  for (const auto& f : files) contents[f.name] = add(b(), "/shared/private/" + std::string(f.name), f.size);
  ASSERT_EQ(b().call("files_push", path_record("FilesPush", "/shared/private")), "Success");
  pull_until(a(), "/photos", "/photos/three-mib");
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(get(a(), "/photos/" + std::string(f.name)), contents[f.name]);
    const auto stat = Json::parse(a().call("files_stat", path_record("FilesStat", "/photos/" + std::string(f.name))));
    EXPECT_EQ(stat["FilesStatOutput"]["size"], f.size);
  }
  EXPECT_EQ(get(a(), "/private/a.txt"), own);

  // And back.
  const auto reply = add(a(), "/photos/reply", 5);
  ASSERT_EQ(a().call("files_push", path_record("FilesPush", "/")), "Success");
  pull_until(b(), "/shared", "/shared/private/reply");
  EXPECT_EQ(get(b(), "/shared/private/reply"), reply);
}

TEST_F(Sync, SelectionRemovedRootsDirectoriesAndAStoppedKeeper) {
  const auto sid = create_share(a(), "/photos");
  add_member(a(), b(), sid, "/shared/photos");

  // /shared/photo takes no share at /shared/photos: were it taken, the
  // files marked by an earlier push below the root would go, the sync time
  // would move, and z, never marked, would fall behind it for good.
  add(b(), "/shared/photos/sub/y", 3);
  add(b(), "/shared/photos/z", 3);
  ASSERT_EQ(b().call("files_mkdir", Json{{"FilesMkdir", {{"path", "/shared/photo"}, {"recursive", true}}}}), "Success");
  next_second();
  auto from = b().output_size();
  ASSERT_EQ(b().call("files_push", path_record("FilesPush", "/shared/photos/sub")), "Success");
  ASSERT_EQ(b().call("files_push", path_record("FilesPush", "/shared/photo")), "Success");
  EXPECT_EQ(b().lines(from).find("Push - share"), std::string::npos) << b().lines(from);
  EXPECT_EQ(count(b(), "SELECT sync_time FROM client_share"), 0u);
  ASSERT_EQ(b().call("files_push", path_record("FilesPush", "/shared/photos")), "Success");
  pull_until(a(), "/photos", "/photos/z");
  pull_until(a(), "/photos", "/photos/sub/y");

  // A removed share root is passed over; the others go on.
  const auto other = create_share(a(), "/other");
  ASSERT_EQ(a().call("files_rm", path_record("FilesRm", "/other")), "Success");
  from = a().output_size();
  ASSERT_EQ(a().call("files_push", path_record("FilesPush", "/")), "Success");
  ASSERT_EQ(a().call("files_pull", path_record("FilesPull", "/")), "Success");
  EXPECT_EQ(count_of(a().lines(from), "Skipped - share: " + other + "   reason: [E30201] data inconsistency error"), 2u)
      << a().lines(from);

  // A change onto a directory of the receiver is passed over.
  ASSERT_EQ(a().call("files_mkdir", Json{{"FilesMkdir", {{"path", "/photos/x"}, {"recursive", false}}}}), "Success");
  add(b(), "/shared/photos/x", 3);
  add(b(), "/shared/photos/after", 3);
  ASSERT_EQ(b().call("files_push", path_record("FilesPush", "/shared/photos")), "Success");
  from = a().output_size();
  pull_until(a(), "/photos", "/photos/after");
  EXPECT_NE(a().lines(from).find("reason: path onto a directory"), std::string::npos) << a().lines(from);

  // The keeper stopped: Failure, the sync time kept; the next push sends
  // again, and each version is applied once.
  ASSERT_EQ(a().call("keeper_stop"), "Success");
  add(b(), "/shared/photos/while-stopped", 4);
  const auto sync_time = count(b(), "SELECT sync_time FROM client_share");
  const auto failed = b().call("files_push", path_record("FilesPush", "/shared/photos"));
  EXPECT_EQ(failed.rfind("Failure: ", 0), 0u) << failed;
  EXPECT_EQ(count(b(), "SELECT sync_time FROM client_share"), sync_time);
  ASSERT_EQ(a().call("keeper_start"), "Success");
  ASSERT_EQ(b().call("files_push", path_record("FilesPush", "/shared/photos")), "Success");
  EXPECT_GT(count(b(), "SELECT sync_time FROM client_share"), sync_time);
  pull_until(a(), "/photos", "/photos/while-stopped");
  EXPECT_EQ(count(a(), "SELECT count(*) FROM client_version GROUP BY vid HAVING count(*) > 1"), 0u);
  EXPECT_EQ(count(a(),
                  "SELECT count(*) FROM client_version WHERE eid = (SELECT id FROM client_entry WHERE name = "
                  "'while-stopped')"),
            1u);
}

TEST_F(Sync, APullThatFailsInTheStoreIsTakenUpByTheNext) {
  const auto sid = create_share(a(), "/photos");
  add_member(a(), b(), sid, "/shared/photos");
  for (int i = 0; i < 7; ++i) add(b(), "/shared/photos/f" + std::to_string(i), 10);
  ASSERT_EQ(b().call("files_push", path_record("FilesPush", "/shared/photos")), "Success");
  {
    auto data = a().data();
    ASSERT_TRUE(data.execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON client_version WHEN NEW.eid IN (SELECT id "
                                   "FROM client_entry WHERE name = 'f5') BEGIN SELECT RAISE(ABORT, 'disk says no'); "
                                   "END;")
                    .ok());
  }
  next_second();
  next_second();
  EXPECT_EQ(a().call("files_pull", path_record("FilesPull", "/photos")), "Failure: [E30200] disk says no");
  {
    auto data = a().data();
    ASSERT_TRUE(data.execute_batch("DROP TRIGGER refuse;").ok());
  }
  pull_until(a(), "/photos", "/photos/f6");
  EXPECT_EQ(count(a(), "SELECT count(*) FROM client_version WHERE aid != 0"), 7u);
}

// Two pulls and two pushes of one share at once, through JSON-RPC calls
// side by side: every change applied once, every version sent once. Then a
// version made in a push's first second, after the push collected: the
// next push sends it.
TEST_F(Sync, PullsAndPushesAtOnceAndAVersionOfAPushsFirstSecond) {
  const auto sid = create_share(a(), "/photos");
  add_member(a(), b(), sid, "/shared/photos");
  for (int i = 0; i < 12; ++i) add(a(), "/photos/a" + std::to_string(i), 5);
  ASSERT_EQ(a().call("files_push", path_record("FilesPush", "/photos")), "Success");
  for (int i = 0; i < 6; ++i) add(b(), "/shared/photos/b" + std::to_string(i), 5);
  // A's events can be handed out, and B's versions are older than any
  // push's start: a push after another sends none of them again.
  next_second();
  const auto events_before = count(a(), "SELECT count(*) FROM keeper_event");
  std::vector<std::string> answers(4);
  {
    std::vector<std::thread> calls;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      calls.emplace_back([&, i] {
        const auto* method = i % 2 == 0 ? "files_pull" : "files_push";
        answers[i] = b().call(method, path_record(i % 2 == 0 ? "FilesPull" : "FilesPush", "/shared/photos"));
      });
    }
    for (auto& t : calls) t.join();
  }
  for (const auto& answer : answers) EXPECT_EQ(answer, "Success");
  EXPECT_EQ(count(b(), "SELECT count(*) FROM client_version WHERE aid != 0"), 12u);
  EXPECT_EQ(count(b(), "SELECT count(*) FROM (SELECT vid FROM client_version GROUP BY vid HAVING count(*) > 1)"), 0u);
  // B's announcement and six changes.
  EXPECT_EQ(count(a(), "SELECT count(*) FROM keeper_event") - events_before, 7u);
  pull_until(a(), "/photos", "/photos/b5");

  // A push sets the sync time to its start less one second; a version made
  // in that second after the push must not fall behind it. The push of
  // something in each round keeps the sync time moving.
  std::string late;
  for (int round = 0; round < 10 && late.empty(); ++round) {
    add(b(), "/shared/photos/before" + std::to_string(round), 5);
    next_second();
    ASSERT_EQ(b().call("files_push", path_record("FilesPush", "/shared/photos")), "Success");
    const auto name = "late" + std::to_string(round);
    add(b(), "/shared/photos/" + name, 5);
    const auto made = count(b(),
                            "SELECT v.timestamp FROM client_version AS v, client_entry AS e WHERE v.eid = e.id AND "
                            "e.name = '" +
                                name + "'");
    if (made == count(b(), "SELECT sync_time FROM client_share") + 1) late = name;
  }
  ASSERT_FALSE(late.empty()) << "no version was made in its push's first second";
  ASSERT_EQ(b().call("files_push", path_record("FilesPush", "/shared/photos")), "Success");
  pull_until(a(), "/photos", "/photos/" + late);
  EXPECT_EQ(count(a(), "SELECT count(*) FROM (SELECT vid FROM client_version GROUP BY vid HAVING count(*) > 1)"), 0u);
}

// The keeper's identity record under the IPNS name, through the node's API.
std::optional<zarnu_protocol::keeper::identity::Identity> resolve(SyncNode& node, const std::string& name) {
  auto resolved = zarnu_kubo::testing::http_call(node.api_port(), {"POST", "/api/v0/name/resolve?arg=" + name, {}, {}});
  if (resolved.status != 200) return std::nullopt;
  const std::string path = resolved.json().at("Path").get<std::string>();
  auto content = zarnu_kubo::testing::http_call(node.api_port(), {"POST", "/api/v0/cat?arg=" + path, {}, {}});
  if (content.status != 200) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.body.data());
  auto record = zarnu_protocol::keeper::identity::decode({bytes, content.body.size()});
  if (!record) return std::nullopt;
  return std::move(*record);
}

// A member that lives only in the test, reaching the keeper of a share
// of the creator's with a credential of the test's own key, shown as
// permissions: it hands the keeper whatever events it likes.
class OutsideMember {
 public:
  // "" once it can push, or what went wrong.
  std::string connect(SyncNode& creator, const std::string& sid) {
    auto data = creator.data();
    const auto sid_bytes = libp2p::base58::decode(sid).value();
    auto row = data.query_one(
        "SELECT s.master, i.cid FROM client_share AS s, client_identity AS i WHERE s.sid = ? AND "
        "i.sid = s.sid",
        {sid_bytes}, [](zarnu_common::sqlite::Row& r) {
          return std::pair{r.array<32>(0), r.text(1)};
        });
    if (!row.ok() || !row->has_value()) return "no share " + sid;
    master_ = (*row)->first;
    const auto record = resolve(creator, (*row)->second);
    if (!record) return "the keeper's record does not resolve";
    keeper_ = libp2p::PeerId::from_base58(record->id()).value();
    address_ = libp2p::Multiaddr::parse(record->addr()).value();
    const auto credential = peer_.ask(*keeper_, *address_, credential_request());
    if (!std::holds_alternative<KeeperPeer::Response>(credential)) return std::get<std::string>(credential);
    auto keeper_public = groupcred::ServerPublicParams::deserialize(libp2p::as_bytes(record->params()));
    if (!keeper_public.ok()) return "the keeper's parameters do not decode";
    auto response = groupcred::AuthCredentialResponse::deserialize(
        libp2p::as_bytes(std::get<KeeperPeer::Response>(credential).credential().content()));
    if (!response.ok()) return "the credential does not decode";
    groupcred::Aci aci{};
    std::copy_n(peer_.peer().public_key()->data().begin(), aci.size(), aci.begin());
    const auto day = static_cast<std::uint32_t>(std::time(nullptr) / 86400);
    const auto auth = keeper_public->receive(aci, day, *response);
    if (!auth) return "the credential is refused";
    const TestMember any(master_);
    const auto share = any.group().public_params().serialize();
    const auto presentation = keeper_public->present(zarnu_common::random_array<32>(), any.group(), *auth).serialize();
    share_.assign(share.begin(), share.end());
    presentation_.assign(presentation.begin(), presentation.end());
    return "";
  }

  const std::array<std::uint8_t, 32>& master() const { return master_; }

  // One Push (at most five events fit one): "" or what went wrong.
  std::string push(const std::vector<KeeperPeer::Request::Event>& events) {
    KeeperPeer::Request push;
    auto* permissions = push.mutable_push()->mutable_permissions();
    permissions->set_share(share_);
    permissions->set_presentation(presentation_);
    for (const auto& event : events) *push.mutable_push()->add_events() = event;
    const auto reply = peer_.ask(*keeper_, *address_, push);
    if (!std::holds_alternative<KeeperPeer::Response>(reply)) return std::get<std::string>(reply);
    if (std::get<KeeperPeer::Response>(reply).content_case() != KeeperPeer::Response::kPush) return "no Push reply";
    return "";
  }

 private:
  KeeperPeer peer_;
  std::array<std::uint8_t, 32> master_{};
  std::optional<libp2p::PeerId> keeper_;
  std::optional<libp2p::Multiaddr> address_;
  std::string share_, presentation_;
};

// A pull cut between pages (the keeper stopped while the puller holds the
// changes' first page) answers Failure with whole pages applied; the next
// pull applies the rest, each change once. The changes come from a member
// that lives only in the test, whose announcement was pulled before: the
// cut pull then writes nothing before its first page of changes.
TEST_F(Sync, APullCutBetweenPagesIsTakenUpByTheNext) {
  const auto sid = create_share(a(), "/photos");
  OutsideMember outside;
  ASSERT_EQ(outside.connect(a(), sid), "");
  TestMember author(outside.master());
  ASSERT_EQ(outside.push({author.announcement(), author.change_event(TestMember::new_change("/x/opening", 1, 1))}), "");
  pull_until(a(), "/photos", "/photos/opening");
  constexpr int kPages = 3;
  for (int p = 0; p < kPages; ++p) {
    std::vector<KeeperPeer::Request::Event> page;
    for (int i = 0; i < 5; ++i) {
      page.push_back(author.change_event(TestMember::new_change("/x/f" + std::to_string(p * 5 + i), 1, 1)));
    }
    ASSERT_EQ(outside.push(page), "");
  }
  next_second();
  const std::string applied_sql =
      "SELECT count(*) FROM client_version AS v, client_entry AS e WHERE v.eid = e.id AND e.name LIKE 'f%'";

  // The store held for writing: the pull waits there with the first page
  // of changes in hand, while the keeper stops. (It waits up to SQLite's
  // busy timeout, far more than a stop takes.)
  auto held = a().data();
  ASSERT_TRUE(held.execute_batch("BEGIN IMMEDIATE").ok());
  const std::string page = "Handling a response Pull";
  const auto pages_before = count_of(a().daemon().output(), page);
  std::string cut;
  std::thread pull([&] { cut = a().call("files_pull", path_record("FilesPull", "/photos")); });
  // The announcements' page (empty), then the changes' first.
  const bool waited = a().daemon().wait_for_output(page, std::chrono::seconds(60), pages_before + 2);
  const auto stopped = a().call("keeper_stop");
  const bool released = held.execute_batch("ROLLBACK").ok();
  pull.join();
  ASSERT_TRUE(waited) << a().lines();
  ASSERT_EQ(stopped, "Success");
  ASSERT_TRUE(released);
  EXPECT_EQ(cut.rfind("Failure: ", 0), 0u) << cut;
  const auto applied = count(a(), applied_sql);
  EXPECT_TRUE(applied == 5 || applied == 10) << applied << " changes applied, not whole pages";

  ASSERT_EQ(a().call("keeper_start"), "Success");
  pull_until(a(), "/photos", "/photos/f" + std::to_string(kPages * 5 - 1));
  EXPECT_EQ(count(a(), applied_sql), std::uint64_t{kPages * 5});
  EXPECT_EQ(count(a(), "SELECT count(*) FROM (SELECT vid FROM client_version GROUP BY vid HAVING count(*) > 1)"), 0u);
}

// Events that a member crafts, handed to the keeper with a credential of
// its own: the creator passes over what it cannot use, with a line, and
// applies what follows.
TEST_F(Sync, CraftedEventsOfAMemberArePassedOverAndLaterOnesApplied) {
  const auto sid = create_share(a(), "/photos");
  OutsideMember outside;
  ASSERT_EQ(outside.connect(a(), sid), "");
  TestMember member(outside.master());
  TestMember stranger(outside.master());

  auto change = [](const std::string& path, auto edit) {
    auto c = TestMember::new_change(path, 1, 1);
    edit(c);
    return c;
  };
  auto as_is = [](TestMember::Change&) {};
  const std::vector<std::pair<KeeperPeer::Request::Event, std::string>> events = {
      {member.announcement(), ""},
      {member.sealed_event({'g', 'a', 'r', 'b', 'a', 'g', 'e'}), "reason: [E30004] "},
      {member.sealed_event({}), "reason: [E30004] failed to decode Protobuf message: Event.content: "},
      {member.change_event(change("/x/short-key", [](auto& c) { c.set_key(std::string(31, 'k')); })),
       "reason: key not 32 bytes"},
      {member.change_event(change("/x/../../escape", as_is)), "reason: path with a \".\" or \"..\" name"},
      {stranger.change_event(change("/x/stranger", as_is)), "reason: unknown sender"},
      {member.replayed_event({'a', 'g', 'a', 'i', 'n'}), "reason: already applied"},
      {member.change_event(change("/x/good", as_is)), ""},
  };
  for (const auto& [event, reason] : events) ASSERT_EQ(outside.push({event}), "");

  const auto from = a().output_size();
  pull_until(a(), "/photos", "/photos/good");
  const auto lines = a().lines(from);
  for (const auto& [event, reason] : events) {
    if (!reason.empty()) {
      EXPECT_NE(lines.find(reason), std::string::npos) << reason << "\n" << lines;
    }
  }
  EXPECT_NE(lines.find("Skipped - sender: " + stranger.sender()), std::string::npos) << lines;
  for (const char* path : {"/photos/short-key", "/escape", "/photos/stranger"}) {
    EXPECT_EQ(a().call("files_stat", path_record("FilesStat", path)).rfind("Failure", 0), 0u) << path;
  }
}

}  // namespace
}  // namespace zarnu::testing
