// The in-memory lock system: WebDAV write locks on paths of the tree, for
// the life of the process (a stop and start of the server keeps them).
//
// A lock is rooted at a path; its scope holds the root and, at depth
// infinity, everything below it, members added later included. Tokens
// are "opaquelocktoken:" and a random UUID: with no authentication the
// token is the only proof of ownership. No lock is granted for more than
// an hour, so a client that dies holds nothing for long; expired locks go
// whenever locks are looked at.
//
// Every operation may be called from any thread. A lock check and the tree
// change it guards belong under `lock_tree`, so that no LOCK slips between
// a request's check and its change.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/src/async_lock.h"
#include "common/src/result.h"

namespace zarnu_webdav::dav {

enum class LockScope { Exclusive, Shared };

using LockClock = std::chrono::steady_clock;

struct ActiveLock {
  std::string token;  // "opaquelocktoken:<uuid>"
  std::string root;   // a tree path: "/" or "/a/b"
  bool infinite = false;
  LockScope scope = LockScope::Exclusive;
  std::string owner;  // the owner element as re-serialised; empty for none
  std::chrono::seconds timeout{0};
  LockClock::time_point expires;
};

// A resource a change touches: its covering locks need a submitted token,
// and with `members` so do the locks anywhere below it.
struct LockCheck {
  std::string path;
  bool members = false;
};

// Why a lock was not granted.
struct LockRefusal {
  // The root of a lock it conflicts with; none when kMaxLocks are held.
  std::optional<std::string> conflict;
};

class LockSystem {
 public:
  using Clock = std::function<LockClock::time_point()>;
  static constexpr std::chrono::seconds kLongest{3600};
  // Locks held at once, over the whole tree. Each one lives up to kLongest
  // whether its client is still there or not, and every lock check walks
  // them all: a client that asks for lock after lock is refused long
  // before they cost much, and long after any real client's needs.
  static constexpr std::size_t kMaxLocks = 10'000;

  explicit LockSystem(Clock clock = &LockClock::now);

  // The locks whose scope holds `path`, outermost root first.
  std::vector<ActiveLock> covering(const std::string& path) const;

  // A new lock, or why not: the root of a lock it conflicts with (an
  // exclusive lock conflicts with any other, a shared one with an
  // exclusive one, where either's scope holds the other's root), or
  // kMaxLocks held already. `timeout` is cut to kLongest.
  zarnu_common::Result<ActiveLock, LockRefusal> lock(const std::string& path, LockScope scope, bool infinite,
                                                     std::string owner, std::chrono::seconds timeout);
  // Restarts the lock `token` for `timeout` (cut to kLongest; none: for
  // the time it was granted) when its scope holds `path`; none when there
  // is no such lock.
  std::optional<ActiveLock> refresh(const std::string& token, const std::string& path,
                                    std::optional<std::chrono::seconds> timeout);
  // Ends the lock `token` when its scope holds `path`.
  bool unlock(const std::string& token, const std::string& path);
  // Ends the locks rooted at `path` or below it: the resources they were
  // on have gone (DELETE) or left (MOVE).
  void drop(const std::string& path);

  // The roots of the locks that stop a change of the `checks` resources:
  // for each resource, the locks covering it when none of their tokens
  // was submitted. Empty when the change may go on.
  std::vector<std::string> missing_tokens(std::span<const LockCheck> checks,
                                          const std::vector<std::string>& submitted) const;

  // Held from a request's lock check to the end of the change it guards;
  // never across a request or response body.
  boost::asio::awaitable<zarnu_common::AsyncMutex::Guard> lock_tree() { return tree_.lock(); }

  // The seconds left of a lock, at least 1 while it lives.
  std::chrono::seconds remaining(const ActiveLock& lock) const;

 private:
  // Under `mutex_`: forgets the locks that have expired.
  void expire() const;
  std::vector<ActiveLock> covering_locked(const std::string& path) const;

  Clock clock_;
  mutable std::mutex mutex_;
  mutable std::vector<ActiveLock> locks_;
  zarnu_common::AsyncMutex tree_;
};

}  // namespace zarnu_webdav::dav
