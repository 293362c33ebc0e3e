// Rows of keeper_event: the change events members push, each stamped with
// the keeper's clock when it was stored. content is unique; nothing updates
// or deletes a row.
//
// A Pull reads the second before its bound and moves the member's mark to
// the last stamp it returns, so an event stamped before that bound but
// committed after the read would never reach the member. stamp_and_insert
// and window_end share one process-wide lock (there is one "data" file per
// process) to rule that out; the lock is held across the insert, so a
// window_end waits for the insert under way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/src/helper/clock.h"
#include "protocol/src/keeper/data/error.h"

namespace zarnu_protocol::keeper::data::event {

// A keeper_event row (not the client's message of the same name). The
// content is the member's ciphertext, opaque here; sender and action are
// the member's, stored and returned unchanged.
struct Event {
  Key32 sid{};
  std::string sender;
  Bytes content;
  std::uint64_t action = 0;
  std::uint64_t timestamp = 0;  // whole Unix seconds
  bool operator==(const Event&) const = default;
};

// Stores the events in list order in one transaction: all of them, or none
// when any fails (a content already stored: SQLite's UNIQUE error; an action
// or timestamp of 2^63 or more: refused before it runs).
Result<Unit> insert(std::span<const Event> events);

// Stamps each event with `clock`, read anew for each, and inserts them as
// insert does; no window_end is read in between.
Result<Unit> stamp_and_insert(std::span<Event> events, const helper::Clock& clock);

// The current second of `clock`, read while no stamp_and_insert is under
// way: every event stamped before it has committed.
std::uint64_t window_end(const helper::Clock& clock);

// The events of share `sid` and channel `action` stamped strictly after
// `after` and strictly before `before`, ordered by timestamp, then sender
// (byte order), then storing order; `offset` of them skipped, at most
// `limit` returned. Fewer than `limit` means the window has no more. Any
// argument of 2^63 or more is refused before the statement runs; one
// stored row that does not fit its field fails the whole read.
Result<std::vector<Event>> select(const Key32& sid, std::uint64_t action, std::uint64_t after, std::uint64_t before,
                                  std::uint64_t offset, std::uint64_t limit);

}  // namespace zarnu_protocol::keeper::data::event
