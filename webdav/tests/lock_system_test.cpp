// The lock system on a clock the test turns: which locks conflict, whose
// scope holds which path, how long locks last, and which tokens a change
// needs.
#include "webdav/src/dav/lock_system.h"

#include <gtest/gtest.h>

namespace zarnu_webdav::dav {
namespace {

using std::chrono::seconds;

// The tests share one lock system whose time stands still until a test adds to now_, so expiry is
// checked to the second without sleeping.
class Locks : public ::testing::Test {
 protected:
  LockClock::time_point now_{};
  // The clock reads now_ through this at every call, so adding to now_ takes effect at once. now_
  // is declared first so that it is initialised before the lock system that reads it.
  LockSystem locks_{[this] { return now_; }};

  // Expects rather than asserts, because a fatal assertion cannot be used in a function that
  // returns a value. A refused lock is recorded as a failure and gives an empty token, and the
  // test goes on.
  std::string take(const std::string& path, LockScope scope, bool infinite, seconds timeout = seconds(60)) {
    auto lock = locks_.lock(path, scope, infinite, "", timeout);
    EXPECT_TRUE(lock) << path;
    return lock ? lock->token : std::string();
  }
  std::vector<std::string> tokens_at(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& lock : locks_.covering(path)) out.push_back(lock.token);
    return out;
  }
};

// Each row first takes the held locks, then asks for one more and checks whether it is granted or
// which lock stands in its way.
TEST_F(Locks, WhichLocksConflict) {
  constexpr auto X = LockScope::Exclusive;
  constexpr auto S = LockScope::Shared;
  struct Held {
    const char* path;
    LockScope scope;
    bool infinite;
  };
  struct Case {
    std::vector<Held> held;
    const char* path;
    LockScope scope;
    bool infinite;
    const char* conflict;  // the root answered, or "" for a lock granted
  };
  const Case cases[] = {
      {{}, "/a", X, false, ""},
      {{}, "/a", S, true, ""},
      // On the same path.
      {{{"/a", S, false}}, "/a", S, false, ""},
      {{{"/a", S, false}}, "/a", X, false, "/a"},
      {{{"/a", X, false}}, "/a", S, false, "/a"},
      {{{"/a", X, false}}, "/a", X, true, "/a"},
      {{{"/a", S, false}, {"/a", S, false}}, "/a", S, true, ""},
      // An ancestor's lock holds its members at depth infinity only.
      {{{"/a", X, true}}, "/a/b", S, false, "/a"},
      {{{"/a", X, true}}, "/a/b/c", X, false, "/a"},
      {{{"/a", X, false}}, "/a/b", X, false, ""},
      {{{"/a", S, true}}, "/a/b", S, false, ""},
      {{{"/a", S, true}}, "/a/b", X, true, "/a"},
      {{{"/", X, true}}, "/x", S, false, "/"},
      // A descendant's lock stops an infinite lock above it only.
      {{{"/a/b", X, false}}, "/a", X, true, "/a/b"},
      {{{"/a/b", X, false}}, "/a", S, true, "/a/b"},
      {{{"/a/b", X, false}}, "/a", X, false, ""},
      {{{"/a/b/c", S, false}}, "/a", S, true, ""},
      {{{"/a/b/c", S, false}}, "/", X, true, "/a/b/c"},
      // Neighbours, and names that only begin alike.
      {{{"/a/c", X, true}}, "/a/b", X, true, ""},
      {{{"/a", X, true}}, "/ab", X, true, ""},
      {{{"/ab", X, true}}, "/a", X, true, ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // A fresh lock system for each row keeps one row's locks from stopping the next. The clock
    // does not move here, so none of them expires.
    LockSystem locks([this] { return now_; });
    // The held locks must be compatible with each other, as the two shared ones on /a are;
    // otherwise the test stops here.
    for (const Held& held : c.held) ASSERT_TRUE(locks.lock(held.path, held.scope, held.infinite, "", seconds(60)));
    const auto asked = locks.lock(c.path, c.scope, c.infinite, "", seconds(60));
    if (std::string(c.conflict).empty()) {
      EXPECT_TRUE(asked) << "case " << i;
    } else {
      ASSERT_FALSE(asked) << "case " << i;
      // The error names the root of the lock in the way, not the path asked for: with /a locked at
      // depth infinity, asking for /a/b/c answers /a.
      EXPECT_EQ(asked.error().conflict, std::optional<std::string>(c.conflict)) << "case " << i;
    }
  }
}

TEST_F(Locks, NoMoreThanTheBoundAreHeldAtOnce) {
  for (std::size_t i = 0; i < LockSystem::kMaxLocks; ++i) {
    // Even numbers get 60 seconds and odd ones 61, so that later only half of the locks run out
    // together.
    ASSERT_TRUE(locks_.lock("/f" + std::to_string(i), LockScope::Shared, false, "", seconds(60 + i % 2))) << i;
  }
  const auto refused = locks_.lock("/one-more", LockScope::Shared, false, "", seconds(60));
  ASSERT_FALSE(refused);
  // A refusal for lack of room names no conflicting path, which tells it apart from a real
  // conflict.
  EXPECT_FALSE(refused.error().conflict);
  // The bound counts the locks held, not the locks ever granted.
  ASSERT_TRUE(locks_.unlock(locks_.covering("/f0").front().token, "/f0"));
  // Unlocking /f0 made room for exactly one lock. This one takes it, so the next request is
  // refused again.
  EXPECT_TRUE(locks_.lock("/one-more", LockScope::Shared, false, "", seconds(60)));
  EXPECT_FALSE(locks_.lock("/two-more", LockScope::Shared, false, "", seconds(60)));
  // The locks granted for 60 seconds end at this instant and free their places, though nobody
  // unlocked them.
  now_ += seconds(60);
  EXPECT_TRUE(locks_.lock("/two-more", LockScope::Shared, false, "", seconds(60)));
}

TEST_F(Locks, ScopeHoldsTheRootAndAtInfinityEveryMemberEvenNewOnes) {
  const auto deep = take("/a", LockScope::Exclusive, true);
  const auto flat = take("/b", LockScope::Exclusive, false);
  EXPECT_EQ(tokens_at("/a"), std::vector<std::string>{deep});
  EXPECT_EQ(tokens_at("/a/made/later.txt"), std::vector<std::string>{deep});
  EXPECT_EQ(tokens_at("/b"), std::vector<std::string>{flat});
  EXPECT_TRUE(tokens_at("/b/member").empty());
  EXPECT_TRUE(tokens_at("/ab").empty());
  EXPECT_TRUE(tokens_at("/").empty());
  EXPECT_EQ(deep.rfind("opaquelocktoken:", 0), 0u);
  EXPECT_EQ(deep.size(), std::string("opaquelocktoken:").size() + 36);
  EXPECT_NE(deep, flat);
}

// The lock is granted at 0 for 10 seconds, refreshed at 9 to last until 19, and again at 18 to
// last until 28. It is still held at 27 and gone at 28 exactly: the last instant is not part of
// its time.
TEST_F(Locks, LocksEndAfterTheirTimeAndNeverLastLongerThanAnHour) {
  const auto token = take("/f", LockScope::Exclusive, false, seconds(10));
  now_ += seconds(9);
  EXPECT_EQ(locks_.covering("/f").size(), 1u);
  EXPECT_EQ(locks_.remaining(locks_.covering("/f").front()), seconds(1));
  // A refresh starts the time again.
  ASSERT_TRUE(locks_.refresh(token, "/f", seconds(10)));
  now_ += seconds(9);
  EXPECT_EQ(locks_.covering("/f").size(), 1u);
  // Without a time asked, the time it was granted.
  ASSERT_EQ(locks_.refresh(token, "/f", std::nullopt)->timeout, seconds(10));
  now_ += seconds(9);
  EXPECT_EQ(locks_.covering("/f").size(), 1u);
  now_ += seconds(1);
  EXPECT_TRUE(locks_.covering("/f").empty());
  // A refresh cannot bring back a lock whose time has run out; the client has to lock again.
  EXPECT_FALSE(locks_.refresh(token, "/f", seconds(10)));
  // Gone, it stops nothing.
  EXPECT_TRUE(locks_.lock("/f", LockScope::Exclusive, false, "", seconds(10)));

  // A client asking for ever that dies holds the path an hour at most.
  auto forever = locks_.lock("/g", LockScope::Exclusive, false, "", seconds(1LL << 40));
  ASSERT_TRUE(forever);
  // The time asked for is cut down rather than refused, and the lock reports the time really
  // granted. The refresh below is held to the same limit.
  EXPECT_EQ(forever->timeout, LockSystem::kLongest);
  EXPECT_EQ(locks_.refresh(forever->token, "/g", seconds(1LL << 40))->timeout, LockSystem::kLongest);
  now_ += LockSystem::kLongest;
  EXPECT_TRUE(locks_.covering("/g").empty());
}

// A token works only together with a path its lock covers: anywhere below /c for the infinite
// lock, but only /d itself for the one at depth 0.
TEST_F(Locks, RefreshAndUnlockWorkFromAnyPathInTheScope) {
  const auto deep = take("/c", LockScope::Exclusive, true);
  const auto flat = take("/d", LockScope::Shared, false);
  EXPECT_TRUE(locks_.refresh(deep, "/c/x/y", seconds(30)));
  EXPECT_FALSE(locks_.refresh(deep, "/d", seconds(30)));
  EXPECT_FALSE(locks_.refresh(flat, "/d/member", seconds(30)));
  EXPECT_FALSE(locks_.refresh("opaquelocktoken:foobar", "/d", seconds(30)));
  EXPECT_FALSE(locks_.unlock(flat, "/d/member"));
  EXPECT_FALSE(locks_.unlock(deep, "/"));
  // Unlocking through a member ends the whole lock, not just the part below that member, so /c is
  // free afterwards and a second unlock fails.
  EXPECT_TRUE(locks_.unlock(deep, "/c/x"));
  EXPECT_TRUE(locks_.covering("/c").empty());
  EXPECT_FALSE(locks_.unlock(deep, "/c"));
  EXPECT_TRUE(locks_.unlock(flat, "/d"));
}

TEST_F(Locks, DropEndsTheLocksAtAndBelowAPathOnly) {
  take("/p", LockScope::Exclusive, false);
  take("/p/q", LockScope::Exclusive, false);
  take("/p/q/r", LockScope::Shared, true);
  take("/pq", LockScope::Exclusive, false);
  // At depth 0 this lock does not cover /p, so the counts below see only the locks taken there. It
  // also shows that a drop leaves an ancestor's lock alone.
  take("/", LockScope::Shared, false);
  // This ends the locks on /p/q and /p/q/r, but keeps the one on /p above them and the one on /pq,
  // whose name only begins alike.
  locks_.drop("/p/q");
  EXPECT_EQ(locks_.covering("/p").size(), 1u);
  EXPECT_TRUE(locks_.covering("/p/q").empty());
  EXPECT_TRUE(locks_.covering("/p/q/r/s").empty());
  locks_.drop("/p");
  EXPECT_TRUE(locks_.covering("/p").empty());
  EXPECT_EQ(locks_.covering("/pq").size(), 1u);
  EXPECT_EQ(locks_.covering("/").size(), 1u);
}

// Each check is a path and whether its members count too. The answer lists what is still locked
// against the tokens submitted.
TEST_F(Locks, TokensAChangeNeeds) {
  const auto parent = take("/dir", LockScope::Exclusive, false);
  const auto member = take("/dir/sub/file", LockScope::Exclusive, false);
  const auto shared_one = take("/s", LockScope::Shared, false);
  const auto shared_two = take("/s", LockScope::Shared, false);
  struct Case {
    std::vector<LockCheck> checks;
    std::vector<std::string> submitted;
    // These are roots of locks, not the paths checked: checking /dir with its members while
    // submitting only the parent's token reports /dir/sub/file.
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      // A depth-0 lock on a collection guards its membership, not its
      // members.
      {{{"/dir/other", false}}, {}, {}},
      {{{"/dir", false}}, {}, {"/dir"}},
      {{{"/dir", false}}, {parent}, {}},
      // With its members, every lock below counts.
      {{{"/dir", true}}, {parent}, {"/dir/sub/file"}},
      {{{"/dir", true}}, {parent, member}, {}},
      {{{"/dir/sub", true}, {"/dir", false}}, {member}, {"/dir"}},
      {{{"/dir/sub", false}}, {}, {}},
      // Either of two shared locks is enough; a stranger's token is not.
      {{{"/s", false}}, {shared_two}, {}},
      {{{"/s", false}}, {"opaquelocktoken:foobar"}, {"/s"}},
      {{{"/nothing", true}}, {}, {}},
  };
  // The locks taken above serve all rows, since asking for missing tokens is expected to leave
  // them in place.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(locks_.missing_tokens(cases[i].checks, cases[i].submitted), cases[i].missing) << "case " << i;
  }
  (void)shared_one;
}

}  // namespace
}  // namespace zarnu_webdav::dav
