// Every request kind through the wire encoding with real credentials: a
// table of cases per kind, and for every refusal the tables as they were.
#include <gtest/gtest.h>

#include <functional>

#include "protocol/tests/keeper/handler/handler_fixture.h"

namespace zarnu_protocol::keeper::testing {
namespace {

using Permissions = Request::Permissions;

// Builds protobuf requests with small static helpers, sends them to the keeper through exchange,
// and judges the reply by its error text, its fields and the rows left in the tables. A pass
// exists only under an invite, so most tests first take an iid from open_invite, then a pid from
// file_pass, and feed those ids to the requests under test. Two shares are kept before each test
// begins, which gives refusals a foreign share to aim at. Rows accumulate within a test, so the
// order of cases matters: later cases and the closing row counts rely on what earlier ones stored
// or failed to store.
std::string text(const Key32& k) { return {k.begin(), k.end()}; }

class KindsTest : public HandlerTest {
 protected:
  // The two keep calls leave keeper_member at two rows, the baseline for later counts: 3 means one
  // newcomer was accepted, 2 means none was.
  void SetUp() override {
    HandlerTest::SetUp();
    keep(owner_);
    keep(neighbour_);
  }

  struct Case {
    std::string name;
    // A function rather than a ready Request, so the request is built when its turn comes. The
    // credential behind its permissions is then obtained at that moment, not while the table is
    // being written down.
    std::function<Request()> request;
    std::string error;                                     // "" for a request that succeeds
    // Runs only when error is empty; a check given to a refusal case would be ignored.
    std::function<void(const Response&)> check = nullptr;  // what a success answers and stores
  };
  // Runs the cases in order: each success as it says, each refusal with
  // its text and no change to any table.
  void expect(const std::vector<Case>& cases) {
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      // Taken before k.request() runs, so the comparison for a refusal also covers the credential
      // exchange made while building permissions. Issuing a credential must therefore leave the
      // tables unchanged too.
      const auto before = snapshot();
      const auto reply = exchange(k.request());
      // EXPECT rather than ASSERT lets the remaining cases run after a mismatch. A case that
      // should be refused but succeeds shows up here as "" against the expected text, and again
      // below if it stored anything.
      EXPECT_EQ(error_of(reply), k.error);
      if (!k.error.empty()) {
        EXPECT_EQ(snapshot(), before);
      } else if (k.check) {
        k.check(reply);
      }
    }
  }

  // Requests, with `permissions` left absent when none are given.
  static Request invite(std::optional<Permissions> permissions, std::string key, std::uint64_t expiration = 0) {
    Request r;
    auto* m = r.mutable_invite();
    if (permissions) *m->mutable_permissions() = *permissions;
    m->set_expiration_time(expiration);
    m->set_max_requests(7);
    m->set_confirm(true);
    m->set_key(std::move(key));
    return r;
  }
  // Carries no permissions: the iid alone decides which invite, and through it which share, the
  // pass belongs to.
  static Request pass(std::string iid, std::string content) {
    Request r;
    r.mutable_pass()->set_iid(std::move(iid));
    r.mutable_pass()->set_content(std::move(content));
    return r;
  }
  static Request pass_info(std::optional<Permissions> permissions, std::string pid) {
    Request r;
    auto* m = r.mutable_pass_info();
    if (permissions) *m->mutable_permissions() = *permissions;
    m->set_pid(std::move(pid));
    return r;
  }
  static Request pass_list(std::optional<Permissions> permissions) {
    Request r;
    auto* m = r.mutable_pass_list();
    if (permissions) *m->mutable_permissions() = *permissions;
    return r;
  }
  // The default role of 3 is what the PassAccept test looks for at the end of the new member row.
  static Request pass_accept(std::optional<Permissions> permissions, std::string pid, std::string uid,
                             std::string verdict, std::uint64_t role = 3) {
    Request r;
    auto* m = r.mutable_pass_accept();
    if (permissions) *m->mutable_permissions() = *permissions;
    m->set_pid(std::move(pid));
    m->set_uid(std::move(uid));
    m->set_role(role);
    m->set_verdict(std::move(verdict));
    return r;
  }
  static Request pass_reject(std::optional<Permissions> permissions, std::string pid) {
    Request r;
    auto* m = r.mutable_pass_reject();
    if (permissions) *m->mutable_permissions() = *permissions;
    m->set_pid(std::move(pid));
    return r;
  }
  static Request pass_join(std::string pid) {
    Request r;
    r.mutable_pass_join()->set_pid(std::move(pid));
    return r;
  }
  // Cases fill this by position, so the order of sender, content and action matters. {"s", "1"}
  // gets action 2, while {"s", "2", kTooLarge} overrides it.
  struct NewEvent {
    std::string sender, content;
    std::uint64_t action = 2;
  };
  static Request push(std::optional<Permissions> permissions, const std::vector<NewEvent>& events) {
    Request r;
    auto* m = r.mutable_push();
    if (permissions) *m->mutable_permissions() = *permissions;
    for (const auto& e : events) {
      auto* out = m->add_events();
      out->set_sender(e.sender);
      out->set_content(e.content);
      out->set_action(e.action);
    }
    return r;
  }

  // An invite of the member's share, through the handler: its iid.
  std::string open_invite(const Member& member, const std::string& key) {
    const auto reply = exchange(invite(permissions(member), key));
    EXPECT_EQ(reply.content_case(), Response::kInvite) << error_of(reply);
    return reply.invite().id();
  }
  // A pass filed under the invite: its pid.
  std::string file_pass(const std::string& iid, const std::string& content) {
    const auto reply = exchange(pass(iid, content));
    EXPECT_EQ(reply.content_case(), Response::kPass) << error_of(reply);
    return reply.pass().id();
  }
  // Keeps the order of the reply, so comparing with a vector checks the order of the passes as
  // well as which ones are listed.
  std::vector<std::string> pending(const Member& member) {
    const auto reply = exchange(pass_list(permissions(member)));
    EXPECT_EQ(reply.content_case(), Response::kPassList) << error_of(reply);
    std::vector<std::string> contents;
    for (const auto& p : reply.pass_list().pass()) contents.push_back(p.content());
    return contents;
  }

  Member owner_{filled(1)};
  Member neighbour_{filled(2)};  // another share this keeper keeps
  Member stranger_{filled(3)};   // a share this keeper never kept
  // Built from the same master key as owner_, so it belongs to the same group and the owner's
  // permissions can admit it. Its own signing key makes it a different member, with a uid that no
  // kept row holds yet.
  Member newcomer_{filled(1)};   // joins the owner's share
};

TEST_F(KindsTest, Credential) {
  Request r;
  // Selects the credential kind, although the message has no fields to fill. Without this call the
  // request would have no content and get an empty reply.
  r.mutable_credential();
  const auto reply = exchange(r, owner_.peer());
  ASSERT_EQ(reply.content_case(), Response::kCredential) << error_of(reply);
  EXPECT_EQ(reply.credential().content().size(), groupcred::AuthCredentialResponse::kSize);
}

TEST_F(KindsTest, Invite) {
  const std::string used_key = "sealed key";
  // Takes the first invite row, so the "kept share" case creates the second one, at snapshot index
  // 1. It also stores the key that the duplicate case collides with.
  open_invite(owner_, used_key);
  expect({
      {"kept share", [&] { return invite(permissions(owner_), "another key", 1700000000); }, "",
       [&](const Response& reply) {
         ASSERT_EQ(reply.invite().id().size(), 32u);
         const auto last = snapshot()[1];
         // The fragment covers neighbouring columns of the row: the expiration time from the
         // request, then the helper's 7 for max_requests, and at the end 1 for confirm set to
         // true.
         EXPECT_NE(last.find(" 1700000000 7 0 1 "), std::string::npos) << last;
       }},
      {"an empty key is stored empty", [&] { return invite(permissions(neighbour_), ""); }, ""},
      {"no permissions", [&] { return invite(std::nullopt, "k"); }, "[E32207] not enough bytes (need 33, got 0)"},
      {"a share the keeper does not keep", [&] { return invite(permissions(stranger_), "k"); },
       "[E32201] data inconsistency error"},
      {"a key already stored", [&] { return invite(permissions(owner_), used_key); },
       "[E32200] UNIQUE constraint failed: keeper_invite.key"},
      {"an expiration time of 2^63", [&] { return invite(permissions(owner_), "k", kTooLarge); },
       "[E32200] out of range integral type conversion attempted"},
  });
  // Three successes: the key opened before the table, "another key" and the empty key. The four
  // refusals add nothing.
  EXPECT_EQ(rows("keeper_invite"), 3u);
}

TEST_F(KindsTest, Pass) {
  const std::string iid = open_invite(owner_, "owner key");
  std::vector<std::string> pids;
  // Collects the pids for the checks after the table. A failed ASSERT leaves only this lambda, not
  // the test, so the size of pids is asserted again before it is indexed.
  auto filed = [&](const Response& reply) {
    ASSERT_EQ(reply.pass().id().size(), 32u);
    pids.push_back(reply.pass().id());
  };
  // The two refusals differ in kind. Dropping a byte from a 32-byte iid leaves 31, which cannot be
  // converted to an id, while filled(9) has the right length but matches no invite.
  expect({
      {"first", [&] { return pass(iid, "one"); }, "", filed},
      {"second under the same invite", [&] { return pass(iid, "two"); }, "", filed},
      {"third", [&] { return pass(iid, "three"); }, "", filed},
      {"a 31-byte iid", [&] { return pass(iid.substr(1), "x"); }, "[E32202] data conversion error"},
      {"an iid of no invite", [&] { return pass(text(filled(9)), "x"); }, "[E32201] data inconsistency error"},
  });
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_NE(pids[0], pids[1]);
  EXPECT_NE(pids[1], pids[2]);
  // Every pass of the invite carries its key, into the owner's share.
  for (const auto& pid : pids) {
    const auto info = exchange(pass_info(permissions(owner_), pid));
    EXPECT_EQ(info.pass_info().key(), "owner key");
  }
}

TEST_F(KindsTest, PassInfo) {
  const std::string pid = file_pass(open_invite(owner_, "owner key"), "content");
  const std::string foreign = file_pass(open_invite(neighbour_, "neighbour key"), "theirs");
  // A foreign pass and a missing pass get the same text, so the reply does not tell a caller that
  // another share's pass exists. The last case is wrong in two ways: the one-byte pid alone would
  // be a conversion error, so the permissions error shows that permissions are checked first.
  expect({
      {"a pass of the share", [&] { return pass_info(permissions(owner_), pid); }, "",
       [&](const Response& reply) {
         EXPECT_EQ(reply.pass_info().id(), pid);
         EXPECT_EQ(reply.pass_info().key(), "owner key");
         EXPECT_EQ(reply.pass_info().content(), "content");
       }},
      {"a pass of another share", [&] { return pass_info(permissions(owner_), foreign); },
       "[E32201] data inconsistency error"},
      {"a pid of no pass", [&] { return pass_info(permissions(owner_), text(filled(9))); },
       "[E32201] data inconsistency error"},
      {"a 33-byte pid", [&] { return pass_info(permissions(owner_), pid + "x"); }, "[E32202] data conversion error"},
      {"no permissions before a bad pid", [&] { return pass_info(std::nullopt, "x"); },
       "[E32207] not enough bytes (need 33, got 0)"},
  });
  // Answered whatever its verdict.
  ASSERT_EQ(error_of(exchange(pass_accept(permissions(owner_), pid, newcomer_.uid(), "verdict"))), "");
  EXPECT_EQ(exchange(pass_info(permissions(owner_), pid)).pass_info().content(), "content");
}

TEST_F(KindsTest, PassList) {
  const std::string iid = open_invite(owner_, "owner key");
  const std::string first = file_pass(iid, "first");
  file_pass(iid, "second");
  const std::string third = file_pass(iid, "third");
  file_pass(open_invite(neighbour_, "neighbour key"), "theirs");
  // A non-empty verdict takes "first" out of the pending list. It also stores newcomer_'s uid,
  // which is unique, so the next accept uses a fresh Member of the same share.
  ASSERT_EQ(error_of(exchange(pass_accept(permissions(owner_), first, newcomer_.uid(), "verdict"))), "");
  // An accept with an empty verdict leaves the pass pending.
  ASSERT_EQ(error_of(exchange(pass_accept(permissions(owner_), third, Member(filled(1)).uid(), ""))), "");
  EXPECT_EQ(pending(owner_), (std::vector<std::string>{"second", "third"}));
  EXPECT_EQ(pending(neighbour_), (std::vector<std::string>{"theirs"}));
  // Reads need no kept share: a share nobody keeps has nothing pending.
  EXPECT_TRUE(pending(stranger_).empty());
  const auto listed = exchange(pass_list(permissions(owner_)));
  ASSERT_EQ(listed.pass_list().pass_size(), 2);
  EXPECT_EQ(listed.pass_list().pass(0).key(), "owner key");
  EXPECT_EQ(error_of(exchange(pass_list(std::nullopt))), "[E32207] not enough bytes (need 33, got 0)");
}

TEST_F(KindsTest, PassAccept) {
  const std::string iid = open_invite(owner_, "owner key");
  const std::string pid = file_pass(iid, "content");
  const std::string foreign = file_pass(open_invite(neighbour_, "neighbour key"), "theirs");
  // Computed once and shared by the cases, so the last one presents exactly the uid that the
  // successful accept stored and meets the UNIQUE constraint.
  const std::string uid = newcomer_.uid();
  // The refusals come first and most of them name the real uid. Had one left a member row behind,
  // the retry would fail on the unique uid instead of succeeding.
  expect({
      {"a uid that does not decode", [&] { return pass_accept(permissions(owner_), pid, "abc", "v"); },
       "[E32207] not enough bytes (need 65, got 3)"},
      {"a 33-byte pid", [&] { return pass_accept(permissions(owner_), pid + "x", uid, "v"); },
       "[E32202] data conversion error"},
      {"a pid of no pass", [&] { return pass_accept(permissions(owner_), text(filled(9)), uid, "v"); },
       "[E32201] data inconsistency error"},
      {"a pass of another share", [&] { return pass_accept(permissions(owner_), foreign, uid, "v"); },
       "[E32201] data inconsistency error"},
      {"a share the keeper does not keep", [&] { return pass_accept(permissions(stranger_), pid, uid, "v"); },
       "[E32201] data inconsistency error"},
      {"a role of 2^63", [&] { return pass_accept(permissions(owner_), pid, uid, "v", kTooLarge); },
       "[E32200] out of range integral type conversion attempted"},
      // After every refusal above, the accept itself still goes through.
      {"the retry", [&] { return pass_accept(permissions(owner_), pid, uid, "verdict"); }, "",
       [&](const Response& reply) {
         EXPECT_EQ(reply.content_case(), Response::kPassAccept);
         // Reads the verdict back with a separate request that needs only the pid, so it checks
         // what was stored and not just the accept's own reply.
         EXPECT_EQ(exchange(pass_join(pid)).pass_join().verdict(), "verdict");
         // The two invites take indices 0 and 1 and the three members 2 to 4, so index 4 is the
         // newcomer. Another invite filed earlier in this test would shift it.
         const auto member = snapshot()[4];
         EXPECT_EQ(member.substr(member.size() - 2), " 3") << member;
       }},
      {"the same newcomer again", [&] { return pass_accept(permissions(owner_), pid, uid, "another"); },
       "[E32200] UNIQUE constraint failed: keeper_member.uid"},
  });
  EXPECT_EQ(rows("keeper_member"), 3u);
}

// A failure after the member row is written takes the row back with it.
TEST_F(KindsTest, PassAcceptIsAllOrNothing) {
  const std::string pid = file_pass(open_invite(owner_, "owner key"), "content");
  {
    auto c = raw();
    // The trigger lets the accept get as far as storing the verdict and then fails it. In SQLite,
    // RAISE(ABORT) undoes only the statement that fired it, so an earlier insert disappears only
    // if the surrounding transaction is rolled back.
    ASSERT_TRUE(c.execute_batch("CREATE TRIGGER no_verdict BEFORE UPDATE OF verdict ON keeper_pass"
                                " BEGIN SELECT RAISE(ABORT, 'verdicts are closed'); END;")
                    .ok());
  }
  expect({{"the verdict update fails", [&] { return pass_accept(permissions(owner_), pid, newcomer_.uid(), "v"); },
           "[E32200] verdicts are closed"}});
  EXPECT_EQ(rows("keeper_member"), 2u);
}

TEST_F(KindsTest, PassReject) {
  const std::string iid = open_invite(owner_, "owner key");
  const std::string pid = file_pass(iid, "content");
  const std::string accepted = file_pass(iid, "accepted");
  ASSERT_EQ(error_of(exchange(pass_accept(permissions(owner_), accepted, newcomer_.uid(), "v"))), "");
  const std::string foreign = file_pass(open_invite(neighbour_, "neighbour key"), "theirs");
  // Rejecting is idempotent: a pass that is foreign or already gone is answered like one just
  // removed. Since expect compares tables only for refusals, the row count and the joins after the
  // table are what prove that the foreign pass stayed and the owner's pass went.
  expect({
      // Left alone, and answered as one that is not there.
      {"a pass of another share", [&] { return pass_reject(permissions(owner_), foreign); }, "",
       [&](const Response& reply) { EXPECT_EQ(reply.content_case(), Response::kPassReject); }},
      {"a 31-byte pid", [&] { return pass_reject(permissions(owner_), pid.substr(1)); },
       "[E32202] data conversion error"},
      {"no permissions", [&] { return pass_reject(std::nullopt, pid); }, "[E32207] not enough bytes (need 33, got 0)"},
      {"a pending pass", [&] { return pass_reject(permissions(owner_), pid); }, "",
       [&](const Response& reply) { EXPECT_EQ(reply.content_case(), Response::kPassReject); }},
      // A retry after a lost reply.
      {"the same pass again", [&] { return pass_reject(permissions(owner_), pid); }, "",
       [&](const Response& reply) { EXPECT_EQ(reply.content_case(), Response::kPassReject); }},
      // A pass with a verdict goes too; its member row stays.
      {"an accepted pass", [&] { return pass_reject(permissions(owner_), accepted); }, ""},
  });
  // The foreign pass is all that is left.
  EXPECT_EQ(rows("keeper_pass"), 1u);
  EXPECT_EQ(error_of(exchange(pass_join(foreign))), "");
  // Two kept members plus the accepted newcomer: deleting an accepted pass does not remove the
  // membership it led to.
  EXPECT_EQ(rows("keeper_member"), 3u);
  EXPECT_EQ(error_of(exchange(pass_join(pid))), "[E32201] data inconsistency error");
}

TEST_F(KindsTest, PassJoin) {
  const std::string iid = open_invite(owner_, "owner key");
  const std::string waiting = file_pass(iid, "waiting");
  const std::string accepted = file_pass(iid, "accepted");
  ASSERT_EQ(error_of(exchange(pass_accept(permissions(owner_), accepted, newcomer_.uid(), "the verdict"))), "");
  // A pending pass is a success with an empty verdict, not an error, so a waiting newcomer can
  // tell "not yet" from a pid that matches nothing.
  expect({
      {"a pending pass", [&] { return pass_join(waiting); }, "",
       [](const Response& reply) {
         EXPECT_EQ(reply.content_case(), Response::kPassJoin);
         EXPECT_EQ(reply.pass_join().verdict(), "");
       }},
      {"an accepted pass", [&] { return pass_join(accepted); }, "",
       [](const Response& reply) { EXPECT_EQ(reply.pass_join().verdict(), "the verdict"); }},
      {"a 31-byte pid", [&] { return pass_join(waiting.substr(1)); }, "[E32202] data conversion error"},
      {"a pid of no pass", [&] { return pass_join(text(filled(9))); }, "[E32201] data inconsistency error"},
  });
}

TEST_F(KindsTest, Push) {
  ASSERT_EQ(error_of(exchange(push(permissions(owner_), {{"s", "stored"}}))), "");
  // A push is stored whole or not at all. The first two cases fail after good events with contents
  // "1" and "2"; because content is unique, the final push of "1" to "5" succeeds only if those
  // were rolled back.
  expect({
      {"five events, the third already stored",
       [&] {
         return push(permissions(owner_), {{"s", "1"}, {"s", "2"}, {"s", "stored"}, {"s", "4"}, {"s", "5"}});
       },
       "[E32200] UNIQUE constraint failed: keeper_event.content"},
      {"an action of 2^63 after good events",
       [&] {
         return push(permissions(owner_), {{"s", "1"}, {"s", "2", kTooLarge}});
       },
       "[E32200] out of range integral type conversion attempted"},
      {"a share the keeper does not keep",
       [&] {
         return push(permissions(stranger_), {{"s", "1"}});
       },
       "[E32201] data inconsistency error"},
      {"no permissions",
       [&] {
         return push(std::nullopt, {{"s", "1"}});
       },
       "[E32207] not enough bytes (need 33, got 0)"},
      {"no events", [&] { return push(permissions(owner_), {}); }, "",
       [&](const Response& reply) {
         EXPECT_EQ(reply.content_case(), Response::kPush);
         EXPECT_EQ(rows("keeper_event"), 1u);
       }},
      {"five events",
       [&] {
         return push(permissions(owner_), {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}});
       },
       "",
       [&](const Response&) {
         // One event stored before the table plus these five.
         EXPECT_EQ(rows("keeper_event"), 6u);
         // Stamped with the keeper's clock, stored as pushed.
         const auto events = snapshot();
         // Index 5 is the last of the six events. The fragment is the default action 2 followed by
         // the time, which can be compared exactly because the test's clock stands still.
         EXPECT_NE(events[5].find(" 2 " + std::to_string(now())), std::string::npos) << events[5];
       }},
  });
}

// A request without content gets a reply without content.
TEST_F(KindsTest, NoContent) {
  // Calls the handler directly instead of through exchange, to see that its own result is a
  // success. In a decoded reply, error_of gives "" for anything that is not an Error.
  auto reply = run(handler_.new_request(fresh_peer(), Request{}));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->content_case(), Response::CONTENT_NOT_SET);
}

}  // namespace
}  // namespace zarnu_protocol::keeper::testing
