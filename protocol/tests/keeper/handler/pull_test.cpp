// Pull pages over events pushed at seconds the test sets.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "ipfs/src/ipfs.h"
#include "protocol/tests/keeper/handler/handler_fixture.h"

namespace zarnu_protocol::keeper::testing {
namespace {

class PullTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    keep(member_);
    permissions_ = permissions(member_);
  }

  // Pushes the events at second `at`, each (sender, content).
  void push_at(std::uint64_t at, const std::vector<std::pair<std::string, std::string>>& events) {
    set_now(at);
    Request r;
    *r.mutable_push()->mutable_permissions() = permissions_;
    for (const auto& [sender, content] : events) {
      auto* e = r.mutable_push()->add_events();
      e->set_sender(sender);
      e->set_content(content);
      e->set_action(2);
    }
    ASSERT_EQ(error_of(exchange(r)), "");
  }

  Request push_request(const std::string& content) const {
    Request r;
    *r.mutable_push()->mutable_permissions() = permissions_;
    auto* e = r.mutable_push()->add_events();
    e->set_sender("s");
    e->set_content(content);
    e->set_action(2);
    return r;
  }
  Request pull_request(std::uint64_t after, std::uint32_t batch, std::uint64_t action = 2) const {
    Request r;
    auto* m = r.mutable_pull();
    *m->mutable_permissions() = permissions_;
    m->set_action(action);
    m->set_timestamp(after);
    m->set_batch(batch);
    return r;
  }
  Response pull_reply(std::uint64_t after, std::uint32_t batch, std::uint64_t action = 2) {
    return exchange(pull_request(after, batch, action));
  }
  // The contents of one page.
  std::vector<std::string> pull(std::uint64_t after, std::uint32_t batch) {
    const auto reply = pull_reply(after, batch);
    EXPECT_EQ(reply.content_case(), Response::kPull) << error_of(reply);
    std::vector<std::string> out;
    for (const auto& e : reply.pull().events()) out.push_back(e.content());
    return out;
  }

  Member member_{filled(1)};
  Request::Permissions permissions_;
};

using Contents = std::vector<std::string>;

TEST_F(PullTest, TheWindowExcludesBothBounds) {
  const std::uint64_t t = kStart + 100;
  push_at(t, {{"s", "at t"}});
  // During second t the event is not yet readable, afterwards it is.
  EXPECT_EQ(pull(t - 1, 0), Contents{});
  set_now(t + 1);
  const auto reply = pull_reply(t - 1, 0);
  ASSERT_EQ(reply.pull().events_size(), 1);
  EXPECT_EQ(reply.pull().events(0).sender(), "s");
  EXPECT_EQ(reply.pull().events(0).content(), "at t");
  EXPECT_EQ(reply.pull().events(0).timestamp(), t);
  // Never for a pull from t itself.
  set_now(t + 1000);
  EXPECT_EQ(pull(t, 0), Contents{});
  // Nor on another channel.
  EXPECT_EQ(pull_reply(t - 1, 0, 3).pull().events_size(), 0);
}

TEST_F(PullTest, PagesOfFiveInTimeThenSenderOrder) {
  for (int i = 1; i <= 12; ++i) push_at(kStart + i, {{"s", "e" + std::to_string(i)}});
  // Senders of one second in byte order: "B" < "a" < "b" < "é".
  push_at(kStart + 20, {{"b", "b"}, {"\xc3\xa9", "e-acute"}, {"a", "a"}, {"B", "B"}});
  set_now(kStart + 21);
  EXPECT_EQ(pull(kStart, 0), (Contents{"e1", "e2", "e3", "e4", "e5"}));
  EXPECT_EQ(pull(kStart, 1), (Contents{"e6", "e7", "e8", "e9", "e10"}));
  EXPECT_EQ(pull(kStart, 2), (Contents{"e11", "e12", "B", "a", "b"}));
  EXPECT_EQ(pull(kStart, 3), (Contents{"e-acute"}));
  EXPECT_EQ(pull(kStart, 4), Contents{});
  EXPECT_EQ(pull(kStart + 12, 0), (Contents{"B", "a", "b", "e-acute"}));
  // The largest batch skips far past the end, without overflow.
  EXPECT_EQ(pull(0, 4294967295u), Contents{});
}

// Twelve events of one second and one sender: three pages, each event
// once, in the order they were pushed.
TEST_F(PullTest, EqualEventsPageWithoutRepeatOrGap) {
  Contents pushed;
  for (int request = 0; request < 3; ++request) {
    std::vector<std::pair<std::string, std::string>> events;
    for (int i = 0; i < 4; ++i) {
      pushed.push_back("event " + std::to_string(request * 4 + i));
      events.emplace_back("same sender", pushed.back());
    }
    push_at(kStart + 50, events);
  }
  set_now(kStart + 51);
  Contents read;
  std::vector<std::size_t> sizes;
  for (std::uint32_t batch = 0;; ++batch) {
    const auto page = pull(kStart, batch);
    sizes.push_back(page.size());
    read.insert(read.end(), page.begin(), page.end());
    if (page.size() < 5) break;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 5, 2}));
  EXPECT_EQ(read, pushed);
}

TEST_F(PullTest, NumbersTheStoreCannotHold) {
  push_at(kStart, {{"s", "x"}});
  EXPECT_EQ(error_of(pull_reply(kTooLarge, 0)), "[E32200] out of range integral type conversion attempted");
  EXPECT_EQ(error_of(pull_reply(0, 0, kTooLarge)), "[E32200] out of range integral type conversion attempted");
  EXPECT_EQ(error_of(pull_reply(kTooLarge - 1, 0)), "");
}

// Reads need no kept share; a group nobody keeps has no events.
TEST_F(PullTest, ASharesEventsAreItsOwn) {
  push_at(kStart, {{"s", "mine"}});
  set_now(kStart + 1);
  const Member stranger(filled(2));
  permissions_ = permissions(stranger);
  EXPECT_EQ(pull(0, 0), Contents{});
  permissions_ = permissions(member_);
  EXPECT_EQ(pull(0, 0), Contents{"mine"});
}

// The fixture's clock, counting its reads, so that a test can wait until a
// request has read it.
class ReadCount {
 public:
  void add() {
    const std::lock_guard held(lock_);
    ++reads_;
    changed_.notify_all();
  }
  std::uint64_t reads() {
    const std::lock_guard held(lock_);
    return reads_;
  }
  void wait_for(std::uint64_t reads) {
    std::unique_lock held(lock_);
    changed_.wait(held, [&] { return reads_ >= reads; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint64_t reads_ = 0;
};

// A Push stamped at t whose commit is held back (here by another
// connection's write transaction) while a Pull bounded at t + 1 runs: the
// member takes the Pull's last stamp, t, as its mark, so the Pull must not
// answer without an event stamped t that ends up stored. Here the Pull
// waits until the Push gives up on the lock.
TEST_F(PullTest, APullMissesNoEventStampedBeforeItsBound) {
  const std::uint64_t t = kStart + 100;
  auto count = std::make_shared<ReadCount>();
  const handler::Handler counted(zarnu_ipfs::IpfsBuilder().build(), handler::Clock([now = now_, count] {
                                   count->add();
                                   return now->load();
                                 }),
                                 seed_);
  const auto answer = [&](const Request& request) {
    auto reply = run(counted.new_request(fresh_peer(), request));
    if (reply.ok()) return std::move(*reply);
    Response failed;
    failed.mutable_error()->set_desc(reply.error().text());
    return failed;
  };

  set_now(t);
  const auto before = count->reads();
  ASSERT_EQ(error_of(answer(push_request("first"))), "");
  // The stamp is a Push's last read of the clock.
  const auto reads_of_a_push = count->reads() - before;

  auto writer = raw();
  ASSERT_TRUE(writer.execute_batch("BEGIN IMMEDIATE").ok());
  const auto stamped = count->reads() + reads_of_a_push;
  auto held = std::async(std::launch::async, [&] { return answer(push_request("second")); });
  count->wait_for(stamped);
  set_now(t + 1);
  const auto page = std::async(std::launch::async, [&] { return answer(pull_request(t - 1, 0)); }).get();
  ASSERT_TRUE(writer.execute_batch("ROLLBACK").ok());
  const auto pushed = held.get();

  ASSERT_EQ(page.content_case(), Response::kPull) << error_of(page);
  Contents read;
  for (const auto& e : page.pull().events()) read.push_back(e.content());
  auto stored = writer.query_all("SELECT content FROM keeper_event WHERE timestamp < ? ORDER BY id", {t + 1},
                                 [](zarnu_common::sqlite::Row& r) {
                                   const auto bytes = r.blob(0);
                                   return std::string(bytes.begin(), bytes.end());
                                 });
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  EXPECT_EQ(read, *stored) << "the held Push answered: " << error_of(pushed);
}

}  // namespace
}  // namespace zarnu_protocol::keeper::testing
