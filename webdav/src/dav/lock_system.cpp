/*
 * Keeps the table of live locks in memory, with one mutex around each access to it. No timer
 * removes old locks: methods that depend on which locks are live first call expire under the
 * mutex. Callers get copies, so a lock they hold does not follow a later refresh or unlock.
 */
#include "webdav/src/dav/lock_system.h"

#include <algorithm>

#include "common/src/random.h"
#include "webdav/src/dav/paths.h"

namespace zarnu_webdav::dav {
namespace {

using zarnu_common::Err;

bool below(const std::string& ancestor, const std::string& path) {
  return DavPath{ancestor, false}.contains(DavPath{path, false});
}

// A lock that is not infinite holds its root alone, not the members below it.
bool holds(const ActiveLock& lock, const std::string& path) {
  return lock.root == path || (lock.infinite && below(lock.root, path));
}

bool submitted_any(const std::vector<ActiveLock>& locks, const std::vector<std::string>& submitted) {
  return std::any_of(locks.begin(), locks.end(), [&](const ActiveLock& lock) {
    return std::find(submitted.begin(), submitted.end(), lock.token) != submitted.end();
  });
}

}  // namespace

LockSystem::LockSystem(Clock clock) : clock_(std::move(clock)) {}

void LockSystem::expire() const {
  const auto now = clock_();
  std::erase_if(locks_, [&](const ActiveLock& lock) { return lock.expires <= now; });
}

// The caller must hold mutex_ and have run expire. Roots that cover one path lie on one line of
// ancestors, so a shorter root is further out: /a comes before /a/b. Locks with the same root keep
// the order of their grant.
std::vector<ActiveLock> LockSystem::covering_locked(const std::string& path) const {
  std::vector<ActiveLock> out;
  for (const auto& lock : locks_) {
    if (holds(lock, path)) out.push_back(lock);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ActiveLock& a, const ActiveLock& b) { return a.root.size() < b.root.size(); });
  return out;
}

std::vector<ActiveLock> LockSystem::covering(const std::string& path) const {
  std::lock_guard guard(mutex_);
  expire();
  return covering_locked(path);
}

zarnu_common::Result<ActiveLock, LockRefusal> LockSystem::lock(const std::string& path, LockScope scope, bool infinite,
                                                               std::string owner, std::chrono::seconds timeout) {
  std::lock_guard guard(mutex_);
  expire();
  for (const auto& held : locks_) {
    // Scopes can meet from both sides: a held lock covers the new path, or the new infinite lock
    // would cover a held root. With /a/b locked, an infinite lock on /a overlaps, but one of depth
    // 0 does not. Overlapping locks coexist only if both are shared.
    const bool overlap = holds(held, path) || (infinite && below(path, held.root));
    if (overlap && (scope == LockScope::Exclusive || held.scope == LockScope::Exclusive)) {
      return Err(LockRefusal{held.root});
    }
  }
  if (locks_.size() >= kMaxLocks) return Err(LockRefusal{});
  ActiveLock lock;
  lock.token = "opaquelocktoken:" + zarnu_common::uuid_text(zarnu_common::random_uuid_v4());
  lock.root = path;
  lock.infinite = infinite;
  lock.scope = scope;
  lock.owner = std::move(owner);
  lock.timeout = std::min(timeout, kLongest);
  lock.expires = clock_() + lock.timeout;
  locks_.push_back(lock);
  return lock;
}

std::optional<ActiveLock> LockSystem::refresh(const std::string& token, const std::string& path,
                                              std::optional<std::chrono::seconds> timeout) {
  std::lock_guard guard(mutex_);
  expire();
  for (auto& lock : locks_) {
    if (lock.token != token || !holds(lock, path)) continue;
    // The time runs from now and is not added to what was left. A new timeout is stored, so later
    // refreshes without one repeat it.
    lock.timeout = std::min(timeout.value_or(lock.timeout), kLongest);
    lock.expires = clock_() + lock.timeout;
    return lock;
  }
  return std::nullopt;
}

bool LockSystem::unlock(const std::string& token, const std::string& path) {
  std::lock_guard guard(mutex_);
  expire();
  return std::erase_if(locks_, [&](const ActiveLock& lock) { return lock.token == token && holds(lock, path); }) > 0;
}

void LockSystem::drop(const std::string& path) {
  std::lock_guard guard(mutex_);
  // Removes locks rooted at or below the path; an infinite lock on an ancestor stays.
  std::erase_if(locks_, [&](const ActiveLock& lock) { return lock.root == path || below(path, lock.root); });
}

std::vector<std::string> LockSystem::missing_tokens(std::span<const LockCheck> checks,
                                                    const std::vector<std::string>& submitted) const {
  std::lock_guard guard(mutex_);
  expire();
  std::vector<std::string> out;
  const auto check = [&](const std::string& path) {
    const auto locks = covering_locked(path);
    // One submitted token is enough for a path, even if several shared locks cover it. Otherwise
    // the roots of all its locks are reported, each once.
    if (locks.empty() || submitted_any(locks, submitted)) return;
    for (const auto& lock : locks) {
      if (std::find(out.begin(), out.end(), lock.root) == out.end()) out.push_back(lock.root);
    }
  };
  for (const auto& resource : checks) {
    check(resource.path);
    if (!resource.members) continue;
    for (const auto& lock : locks_) {
      // Each locked root below is checked with all locks that cover it, so the token of an outer
      // infinite lock satisfies it too.
      if (below(resource.path, lock.root)) check(lock.root);
    }
  }
  return out;
}

std::chrono::seconds LockSystem::remaining(const ActiveLock& lock) const {
  // Rounds up and never goes below one second: 1.2 seconds left gives 2, and a copy already past
  // its end gives 1.
  const auto left = std::chrono::ceil<std::chrono::seconds>(lock.expires - clock_());
  return std::max(left, std::chrono::seconds(1));
}

}  // namespace zarnu_webdav::dav
