/*
 * Stores pushed events and reads them back in pages of a time window. Stamping and committing
 * happen under one lock, and the window's end is read under the same lock, so a reader using it as
 * upper bound meets no half-stored second. The reads themselves take no lock.
 */
#include "protocol/src/keeper/data/event.h"

#include <mutex>

#include "protocol/src/keeper/data/data.h"

namespace zarnu_protocol::keeper::data::event {
namespace {

using zarnu_common::sqlite::Connection;
using zarnu_common::sqlite::Row;

constexpr const char* kInsert =
    "INSERT INTO keeper_event (sid, sender, content, action, timestamp) VALUES (?, ?, ?, ?, ?)";
// Events of one second and one sender come in the order they were stored,
// so that pages taken one after the other neither repeat nor skip one.
constexpr const char* kSelect =
    "\n        SELECT sid, sender, content, action, timestamp FROM keeper_event\n"
    "        WHERE sid = ? AND action = ? AND timestamp > ? AND timestamp < ?\n"
    "        ORDER BY timestamp ASC, sender ASC, id ASC LIMIT ?, ?";

// Column numbers follow the select list of kSelect; change both together.
Event read_row(Row& row) {
  Event e;
  e.sid = row.array<32>(0);
  e.sender = row.text(1);
  e.content = row.blob(2);
  e.action = row.u64(3);
  e.timestamp = row.u64(4);
  return e;
}

std::mutex& stamping() {
  static std::mutex lock;
  return lock;
}

}  // namespace

Result<Unit> insert(std::span<const Event> events) {
  return run_transaction<Unit>([&](Connection& c) -> zarnu_common::sqlite::Result<Unit> {
    for (const auto& e : events) {
      auto done = c.execute(kInsert, {e.sid, e.sender, e.content, e.action, e.timestamp});
      // The error returned from the body undoes the rows inserted before it.
      if (!done) return Err(std::move(done).error());
    }
    return Unit{};
  });
}

Result<Unit> stamp_and_insert(std::span<Event> events, const helper::Clock& clock) {
  // Held until insert has committed. Released after stamping, it would let window_end return 101
  // while an event stamped 100 was still unstored.
  const std::lock_guard held(stamping());
  for (auto& e : events) e.timestamp = clock.now_seconds();
  return insert(events);
}

std::uint64_t window_end(const helper::Clock& clock) {
  const std::lock_guard held(stamping());
  return clock.now_seconds();
}

Result<std::vector<Event>> select(const Key32& sid, std::uint64_t action, std::uint64_t after, std::uint64_t before,
                                  std::uint64_t offset, std::uint64_t limit) {
  return run<std::vector<Event>>([&](Connection& c) {
    // LIMIT with two values takes the offset first, then the count.
    return c.query_all(kSelect, {sid, action, after, before, offset, limit}, read_row);
  });
}

}  // namespace zarnu_protocol::keeper::data::event
