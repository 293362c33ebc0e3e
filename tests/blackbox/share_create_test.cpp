// share_create and share_ls through JSON-RPC, against the real daemon, its
// Kubo-compatible node and the relay program, in a network namespace of
// the test's own (keeper_daemon.h): the keeper that publishes the identity
// sends mDNS and dials its relay. "data" is read with SQLite after each
// step.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <vector>

#include "common/src/sqlite.h"
#include "groupcred/src/groupcred.h"
#include "libp2p/src/base58.h"
#include "libp2p/src/keys.h"
#include "protocol/src/client/messages/messages.h"
#include "tests/blackbox/keeper_daemon.h"

namespace zarnu::testing {
namespace {

using Json = nlohmann::json;
using Key32 = std::array<std::uint8_t, 32>;
using zarnu_common::sqlite::Connection;
using zarnu_common::sqlite::Row;

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// One ShareInfo as share_ls writes it.
std::string item(const std::string& path, const Key32& sid) {
  return R"({"id":")" + libp2p::base58::encode(sid) + R"(","path":")" + path + R"("})";
}

// A client_share row as stored.
struct StoredShare {
  Key32 sid{}, master{}, user{};
  std::vector<std::uint8_t> first_distr, my_distr;
  std::uint64_t eid = 0, crtime = 0, sync_time = 0;
};

// The tables that share creation writes, each row as one text.
using Snapshot = std::map<std::string, std::vector<std::string>>;

class ShareCreation : public KeeperDaemon {
 protected:
  std::string call(const std::string& method, const Json& record = nullptr) {
    return call_method(*daemon_, ports_.daemon, method, record);
  }
  std::string create(const std::string& path) { return call("share_create", {{"ShareCreate", {{"path", path}}}}); }
  std::string share_ls(const Json& record = nullptr) { return call("share_ls", record); }
  void mkdir(const std::string& path) {
    ASSERT_EQ(call("files_mkdir", {{"FilesMkdir", {{"path", path}, {"recursive", true}}}}), "Success") << path;
  }

  // The node with the relay as its only bootstrap, and a started keeper:
  // the identity name it published.
  std::string start_keeper() {
    start_node();
    const auto from = output_size();
    EXPECT_EQ(call("keeper_start"), "Success");
    return logged("Identity - cid: ", from);
  }

  Connection db() {
    auto c = Connection::open((dir_.path() / "data").string());
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }
  // One text column of every row.
  std::vector<std::string> texts(const std::string& sql, std::initializer_list<zarnu_common::sqlite::Value> values) {
    auto rows = db().query_all(sql, values, [](Row& r) { return r.text(0); });
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().text();
    return rows.ok() ? *rows : std::vector<std::string>{};
  }
  Snapshot snapshot() {
    return {
        {"keeper_member", texts("SELECT hex(sid) || ' ' || hex(uid) || ' ' || role FROM keeper_member", {})},
        {"client_share", texts("SELECT hex(sid) || ' ' || hex(master) || ' ' || hex(user) || ' ' || hex(first_distr) "
                               "|| ' ' || hex(my_distr) || ' ' || eid || ' ' || crtime || ' ' || sync_time "
                               "FROM client_share",
                               {})},
        {"client_identity", texts("SELECT hex(sid) || ' ' || cid FROM client_identity", {})},
        {"client_distribution", texts("SELECT sender || ' ' || hex(key) FROM client_distribution", {})},
    };
  }
  std::uint64_t rows(const std::string& table) { return snapshot().at(table).size(); }

  // The live entry of that name (names are unique in these tests).
  std::uint64_t entry_id(const std::string& name) {
    auto id = db().query_one("SELECT id FROM client_entry WHERE name = ? AND rtime = 0", {name},
                             [](Row& r) { return r.u64(0); });
    EXPECT_TRUE(id.ok() && id->has_value()) << name;
    return id.ok() && id->has_value() ? **id : 0;
  }

  std::optional<StoredShare> stored(const Key32& sid) {
    auto row = db().query_one(
        "SELECT sid, master, user, first_distr, my_distr, eid, crtime, sync_time FROM client_share WHERE sid = ?",
        {sid}, [](Row& r) {
          return StoredShare{r.array<32>(0), r.array<32>(1), r.array<32>(2), r.blob(3),
                             r.blob(4),      r.u64(5),       r.u64(6),       r.u64(7)};
        });
    EXPECT_TRUE(row.ok());
    return row.ok() ? *row : std::nullopt;
  }

  // Checks an answer of share_create for the entry `eid` at `path` and
  // every row it wrote; gives the share id.
  Key32 expect_created(const std::string& answer, const std::string& path, std::uint64_t eid, const std::string& cid) {
    Key32 sid{};
    const auto parsed = Json::parse(answer, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("ShareCreateOutput")) {
      ADD_FAILURE() << answer;
      return sid;
    }
    const std::string id = parsed["ShareCreateOutput"].value("id", "");
    EXPECT_EQ(answer, R"({"ShareCreateOutput":{"id":")" + id + R"(","path":")" + path + R"("}})");
    const auto decoded = libp2p::base58::decode(id);
    if (!decoded || decoded->size() != 32) {
      ADD_FAILURE() << "the id is no 32-byte Base58 text: " << id;
      return sid;
    }
    std::copy(decoded->begin(), decoded->end(), sid.begin());

    const auto share = stored(sid);
    if (!share) {
      ADD_FAILURE() << "no client_share row for " << id;
      return sid;
    }
    const auto group = groupcred::GroupSecretParams::derive(groupcred::GroupMasterKey(share->master));
    EXPECT_EQ(group.group_id(), sid) << "the id is the group id of the stored master key";
    EXPECT_EQ(share->eid, eid);
    EXPECT_EQ(share->sync_time, 0u);
    EXPECT_LE(share->crtime, now_seconds());
    EXPECT_GE(share->crtime, started_);

    EXPECT_EQ(texts("SELECT cid FROM client_identity WHERE sid = ?", {sid}), std::vector<std::string>{cid});

    // The creator, registered with the uid ciphertext of its ACI: the first
    // 16 bytes of the public key of its member secret.
    const auto member = libp2p::Ed25519PrivateKey::from_seed(share->user);
    EXPECT_TRUE(member.ok());
    groupcred::Aci aci{};
    if (member.ok()) std::copy_n(member->public_bytes().begin(), aci.size(), aci.begin());
    const auto uid = group.encrypt_aci(aci).serialize();
    EXPECT_EQ(texts("SELECT hex(uid) || ' ' || role FROM keeper_member WHERE sid = ?", {sid}),
              std::vector<std::string>{hex(uid) + " 254"});

    // The creator's own chain, stored as a received one too.
    const auto first = zarnu_protocol::client::messages::decode_distribution(share->first_distr);
    const auto mine = zarnu_protocol::client::messages::decode_my_distribution(share->my_distr);
    EXPECT_TRUE(first.ok() && mine.ok());
    if (first.ok() && mine.ok()) {
      EXPECT_EQ(first->sender(), mine->sender());
      EXPECT_EQ(texts("SELECT sender FROM client_distribution WHERE sender = ?", {first->sender()}).size(), 1u);
    }
    return sid;
  }

  static std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (auto b : bytes) {
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  }

  const std::uint64_t started_ = now_seconds();
};

// Before any keeper_start the identity is missing and nothing is written;
// after it every step of the table, and the name stays usable after the
// keeper and the node stopped, until the daemon restarts.
TEST_F(ShareCreation, TheIdentityOfThisProcessAndEveryStep) {
  mkdir("/docs");
  const auto before = snapshot();
  EXPECT_EQ(create("/docs"), "Failure: [E32203] start keeper daemon process first");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(share_ls(), R"({"ShareLsOutput":[]})");

  const std::string cid = start_keeper();
  ASSERT_FALSE(cid.empty());
  const auto docs = expect_created(create("/docs"), "/docs", entry_id("docs"), cid);
  // The same entry, written otherwise: refused with the path as given.
  EXPECT_EQ(create("/docs/"), "Failure: [E30007] share already exists `/docs/`");
  EXPECT_EQ(create("//docs"), "Failure: [E30007] share already exists `//docs`");
  EXPECT_EQ(rows("client_share"), 1u);

  // Any kind of entry becomes a share; only a share's own root is refused.
  mkdir("/docs/inner");
  mkdir("/home/photos");
  dir_.write("notes.txt", "a file");
  ASSERT_EQ(call("files_add", {{"FilesAdd", {{"source", (dir_.path() / "notes.txt").string()}, {"dest", "/notes"}}}}),
            "Success");
  const auto photos = expect_created(create("/home/photos"), "/home/photos", entry_id("photos"), cid);
  struct Case {
    std::string path, shown, name;
  };
  const Case cases[] = {
      {"/", "/", "ROOT"},                       // the whole tree
      {"/notes", "/notes", "notes"},            // a file
      {"/docs/inner", "/docs/inner", "inner"},  // inside a share
      {"home/", "/home", "home"},               // holding a share's root
  };
  std::vector<std::pair<std::string, Key32>> more;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    more.emplace_back(c.shown, expect_created(create(c.path), c.shown, entry_id(c.name), cid));
  }
  const auto unchanged = snapshot();
  EXPECT_EQ(create("/nope"), "Failure: [E30203] entry not found `/nope`");
  EXPECT_EQ(create("/docs/nope/deeper"), "Failure: [E30203] entry not found `/docs/nope/deeper`");
  EXPECT_EQ(snapshot(), unchanged);

  // Stopped keeper, stopped node: the name of this process's publication.
  ASSERT_EQ(call("keeper_stop"), "Success");
  ASSERT_EQ(call("ipfs_daemon_stop"), "Success");
  mkdir("/later");
  const auto later = expect_created(create("/later"), "/later", entry_id("later"), cid);

  // In creation order, where each root is now.
  std::string listed = R"({"ShareLsOutput":[)" + item("/docs", docs) + "," + item("/home/photos", photos);
  for (const auto& [path, sid] : more) listed += "," + item(path, sid);
  listed += "," + item("/later", later) + "]}";
  EXPECT_EQ(share_ls(), listed);
  EXPECT_EQ(share_ls({{"FilesLs", {{"path", "/docs"}}}}), listed) << "a parameter changes nothing";

  // A new process has published nothing: refused until its keeper_start,
  // every row kept.
  const auto kept = snapshot();
  daemon_.reset();
  daemon_.emplace(dir_.path());
  ASSERT_TRUE(daemon_->start_serving()) << daemon_->output();
  mkdir("/again");
  EXPECT_EQ(create("/again"), "Failure: [E32203] start keeper daemon process first");
  EXPECT_EQ(snapshot(), kept);
  EXPECT_EQ(share_ls(), listed);
  ASSERT_EQ(call("ipfs_daemon_start"), "Success");
  const auto from = output_size();
  ASSERT_EQ(call("keeper_start"), "Success");
  EXPECT_EQ(logged("Identity - cid: ", from), cid) << "the key of the repository names the record";
  expect_created(create("/again"), "/again", entry_id("again"), cid);
}

// share_ls follows the root of a share: its new path after a move, "" once
// it is removed, its id unchanged.
TEST_F(ShareCreation, ShareLsFollowsTheRoots) {
  const std::string cid = start_keeper();
  mkdir("/a/b");
  mkdir("/c");
  const auto b = expect_created(create("/a/b"), "/a/b", entry_id("b"), cid);
  const auto c = expect_created(create("/c"), "/c", entry_id("c"), cid);
  ASSERT_EQ(call("files_mv", {{"FilesMv", {{"source", "/a"}, {"dest", "/moved"}}}}), "Success");
  EXPECT_EQ(share_ls(), R"({"ShareLsOutput":[)" + item("/moved/b", b) + "," + item("/c", c) + "]}");
  ASSERT_EQ(call("files_rm", {{"FilesRm", {{"path", "/moved"}}}}), "Success");
  EXPECT_EQ(share_ls(), R"({"ShareLsOutput":[)" + item("", b) + "," + item("/c", c) + "]}");
}

// The record in its array form, a record of another type, and what the
// reader refuses before the command runs.
TEST_F(ShareCreation, Records) {
  const std::string cid = start_keeper();
  mkdir("/docs");
  expect_created(call("share_create", {{"ShareCreate", Json::array({"/docs"})}}), "/docs", entry_id("docs"), cid);
  EXPECT_EQ(call("share_create", {{"FilesLs", {{"path", "/"}}}}), "Failure: [E00001] unexpected param");

  auto reply = [&](const std::string& params) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"share_create","params":)" + params + "}";
    return rpc_post(ports_.daemon, body).body;
  };
  auto invalid = [](const std::string& data) {
    return R"({"jsonrpc":"2.0","error":{"code":-32602,"data":)" + Json(data).dump() +
           R"(,"message":"Invalid params"},"id":1})";
  };
  struct Case {
    const char* what;
    std::string params, answer;
  };
  const Case cases[] = {
      {"no path", R"([{"ShareCreate":{"name":"/docs"}}])", invalid("missing field `path` at line 1 column 32")},
      {"path twice", R"([{"ShareCreate":{"path":"/a","path":"/b"}}])",
       invalid("duplicate field `path` at line 1 column 36")},
      {"a number for the path", R"([{"ShareCreate":{"path":7}}])",
       invalid("invalid type: integer `7`, expected a string at line 1 column 25")},
      {"an empty array", R"([{"ShareCreate":[]}])",
       invalid("invalid length 0, expected struct ShareCreate with 1 element at line 1 column 18")},
      {"a text for the record", R"([{"ShareCreate":"/docs"}])",
       invalid(R"(invalid type: string "/docs", expected struct ShareCreate at line 1 column 23)")},
  };
  for (const auto& c : cases) EXPECT_EQ(reply(c.params), c.answer) << c.what;
  EXPECT_EQ(rows("client_share"), 1u);
}

// The client rows go in the order that lets a failed creation be retried:
// a failure at client_identity or at the creator's sender key leaves no
// client_share row, and the same entry becomes a share once the failure
// is gone.
TEST_F(ShareCreation, AFailureBeforeTheLastRowLeavesNoShare) {
  const std::string cid = start_keeper();
  mkdir("/docs");
  for (const std::string table : {"client_identity", "client_distribution"}) {
    SCOPED_TRACE(table);
    ASSERT_TRUE(db().execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON " + table +
                                   " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;")
                    .ok());
    EXPECT_EQ(create("/docs"), "Failure: [E30000] refused by the test");
    EXPECT_EQ(rows("client_share"), 0u);
    ASSERT_TRUE(db().execute_batch("DROP TRIGGER refuse;").ok());
  }
  expect_created(create("/docs"), "/docs", entry_id("docs"), cid);
}

// Concurrent creations of one entry: one share, the others refused.
TEST_F(ShareCreation, TenAtOnceMakeOneShare) {
  start_keeper();
  mkdir("/docs");
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 10; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      return call_method(ports_.daemon, "share_create", Json{{"ShareCreate", {{"path", "/docs"}}}});
    }));
  }
  int created = 0;
  for (auto& answer : answers) {
    const std::string text = answer.get();
    if (text.rfind(R"({"ShareCreateOutput":)", 0) == 0) {
      ++created;
    } else {
      EXPECT_TRUE(text.rfind("Failure: [E30007] share already exists `/docs`", 0) == 0 ||
                  text.rfind("Failure: [E30000] ", 0) == 0)
          << text;
    }
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(rows("client_share"), 1u);
}

}  // namespace
}  // namespace zarnu::testing
