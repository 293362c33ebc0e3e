// What the keeper stores for a caller is bounded: each limit at its edge,
// and a PassList that cannot hold every pending pass of its share.
#include <gtest/gtest.h>

#include <functional>

#include "protocol/tests/keeper/handler/handler_fixture.h"

namespace zarnu_protocol::keeper::testing {
namespace {

// Pushes each stored quantity to its limit and one step past it, checking that the edge is
// accepted and that the excess is refused without changing a table. The helpers wrap one request
// each and return the raw reply, leaving the tests to judge it. They share permissions_, obtained
// once in SetUp for the owner's share, and a test moves to another share by replacing it. The last
// test fills a share with more pending data than one reply can carry and drains it in two rounds.
constexpr std::size_t k64KiB = 64 * 1024;
constexpr const char* kTooLargeText = "[E32208] request too large";

class LimitsTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    keep(owner_);
    permissions_ = permissions(owner_);
  }

  Response invite(std::string key) {
    Request r;
    *r.mutable_invite()->mutable_permissions() = permissions_;
    r.mutable_invite()->set_key(std::move(key));
    return exchange(r);
  }
  // Uses no permissions, so replacing permissions_ does not affect it; the iid determines which
  // share's count the pass falls under.
  Response pass(const std::string& iid, std::string content) {
    Request r;
    r.mutable_pass()->set_iid(iid);
    r.mutable_pass()->set_content(std::move(content));
    return exchange(r);
  }
  // The newcomer must be a Member not accepted before in the test, since its uid is stored as
  // unique. Callers therefore construct a new one each time.
  Response accept(const std::string& pid, const Member& newcomer, std::string verdict) {
    Request r;
    auto* m = r.mutable_pass_accept();
    *m->mutable_permissions() = permissions_;
    m->set_pid(pid);
    m->set_uid(newcomer.uid());
    m->set_role(3);
    m->set_verdict(std::move(verdict));
    return exchange(r);
  }
  Response reject(const std::string& pid) {
    Request r;
    *r.mutable_pass_reject()->mutable_permissions() = permissions_;
    r.mutable_pass_reject()->set_pid(pid);
    return exchange(r);
  }
  Response push(const std::vector<std::pair<std::string, std::string>>& events) {
    Request r;
    *r.mutable_push()->mutable_permissions() = permissions_;
    for (const auto& [sender, content] : events) {
      auto* e = r.mutable_push()->add_events();
      e->set_sender(sender);
      e->set_content(content);
      e->set_action(2);
    }
    return exchange(r);
  }
  std::vector<std::string> listed() {
    Request r;
    *r.mutable_pass_list()->mutable_permissions() = permissions_;
    const auto reply = exchange(r);
    EXPECT_EQ(reply.content_case(), Response::kPassList) << error_of(reply);
    std::vector<std::string> pids;
    for (const auto& p : reply.pass_list().pass()) pids.push_back(p.id());
    return pids;
  }

  Member owner_{filled(1)};
  Request::Permissions permissions_;
};

TEST_F(LimitsTest, SealedBytesAndSendersAtTheirEdges) {
  const auto iid = invite(bytes_text(k64KiB, 'k')).invite().id();
  // An Error reply has no invite, so its id reads as empty; the size check is what shows that the
  // 65536-byte key was accepted.
  ASSERT_EQ(iid.size(), 32u);
  const auto pid = pass(iid, bytes_text(k64KiB, 'c')).pass().id();
  ASSERT_EQ(pid.size(), 32u);
  EXPECT_EQ(error_of(accept(pid, Member(filled(1)), bytes_text(k64KiB, 'v'))), "");
  EXPECT_EQ(error_of(push({{bytes_text(256, 's'), bytes_text(k64KiB, 'e')}})), "");

  // The first pass already has its verdict, so the oversized verdict gets a pending pass of its
  // own. The baseline is taken after this pass is filed and serves every case below.
  const auto other_pid = pass(iid, "small").pass().id();
  const auto with_other_pass = snapshot();
  struct Case {
    const char* name;
    std::function<Response()> request;
  };
  // Each case is one byte over: 65537 for sealed bytes, 257 for a sender. The two pushes put a
  // valid event first, so an unchanged snapshot also shows that the good event was not kept.
  const Case over[] = {
      {"invite key", [&] { return invite(bytes_text(k64KiB + 1, 'K')); }},
      {"pass content", [&] { return pass(iid, bytes_text(k64KiB + 1, 'C')); }},
      {"verdict", [&] { return accept(other_pid, Member(filled(1)), bytes_text(k64KiB + 1, 'V')); }},
      {"event content",
       [&] {
         return push({{"s", "fine"}, {"s", bytes_text(k64KiB + 1, 'E')}});
       }},
      {"event sender",
       [&] {
         return push({{"s", "fine"}, {bytes_text(257, 'S'), "x"}});
       }},
  };
  for (const auto& k : over) {
    EXPECT_EQ(error_of(k.request()), kTooLargeText) << k.name;
    EXPECT_EQ(snapshot(), with_other_pass) << k.name;
  }
}

TEST_F(LimitsTest, AShareHoldsAHundredPendingPasses) {
  const auto iid = invite("key").invite().id();
  std::vector<std::string> pids;
  for (int i = 0; i < 100; ++i) {
    const auto reply = pass(iid, "pass " + std::to_string(i));
    ASSERT_EQ(error_of(reply), "") << i;
    pids.push_back(reply.pass().id());
  }
  const auto full = snapshot();
  EXPECT_EQ(error_of(pass(iid, "one too many")), "[E32209] too many pending passes");
  EXPECT_EQ(snapshot(), full);
  // A verdict or a rejection makes room for one more each.
  ASSERT_EQ(error_of(accept(pids[0], Member(filled(1)), "verdict")), "");
  // The accept brings the pending count from 100 to 99 and this pass fills it again. The reject
  // and the pass after it do the same, so the next one is refused.
  ASSERT_EQ(error_of(pass(iid, "in place of the accepted")), "");
  ASSERT_EQ(error_of(reject(pids[1])), "");
  ASSERT_EQ(error_of(pass(iid, "in place of the rejected")), "");
  EXPECT_EQ(error_of(pass(iid, "again too many")), "[E32209] too many pending passes");
  // Other shares count their own.
  const Member neighbour(filled(2));
  keep(neighbour);
  // The owner's share is still full here, so a success under the neighbour's invite shows that the
  // count is not shared. Its key must differ from "key", which is already stored.
  permissions_ = permissions(neighbour);
  EXPECT_EQ(error_of(pass(invite("neighbour key").invite().id(), "theirs")), "");
}

// Pending passes of more than one message: the oldest that fit come first,
// the rest once those are gone.
TEST_F(LimitsTest, PassListAnswersTheOldestPassesThatFit) {
  // Every listed entry repeats the invite's key beside its content, so a 64 KiB key doubles each
  // entry. Eight entries would take 8 * 131072 = 1048576 bytes, exactly 1 MiB before any ids or
  // framing, so the eighth cannot fit; seven take 917504.
  const auto iid = invite(bytes_text(k64KiB, 'k')).invite().id();
  std::vector<std::string> pids;
  for (int i = 0; i < 12; ++i) {
    const auto reply = pass(iid, bytes_text(k64KiB, static_cast<char>('a' + i)));
    ASSERT_EQ(error_of(reply), "");
    pids.push_back(reply.pass().id());
  }
  // Each entry is about 128 KiB: seven fit under 1 MiB.
  const auto first = listed();
  // ASSERT, because the next step rejects exactly these passes.
  ASSERT_EQ(first, std::vector<std::string>(pids.begin(), pids.begin() + 7));
  for (const auto& pid : first) ASSERT_EQ(error_of(reject(pid)), "");
  // The five passes left need about 640 KiB, so one reply holds them all, still oldest first.
  EXPECT_EQ(listed(), std::vector<std::string>(pids.begin() + 7, pids.end()));
}

}  // namespace
}  // namespace zarnu_protocol::keeper::testing
