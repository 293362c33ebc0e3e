#include "protocol/src/client/data/sent.h"

#include "protocol/src/client/data/data.h"
#include "protocol/src/client/data/sync.h"

namespace zarnu_protocol::client::data::sent {
namespace {

using zarnu_common::sqlite::Connection;

constexpr const char* kHasTable = "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'client_sent'";
constexpr const char* kRecord = "INSERT OR IGNORE INTO client_sent (vid) VALUES (?)";
// A version with content stamped at or before a share's push mark (the
// parameter is the marks' action): any share's, for a move may have taken
// the file out of the share whose push collected it.
constexpr const char* kRecordMarked =
    "INSERT OR IGNORE INTO client_sent (vid) SELECT v.vid FROM client_version AS v WHERE v.cid != ''"
    " AND EXISTS (SELECT 1 FROM client_sync AS m WHERE m.action = ? AND m.timestamp >= v.timestamp)";
// For pushes from before the marks: a version with content of a file at
// or below the root of a share that has pushed, flushed no later than the
// second after that push's sync time. When it was flushed is the entry's
// mtime while it is the current version (a stamp may run ahead of the
// clock, the flush's mtime was the clock's second), any time otherwise.
// UNION (not UNION ALL) ends the walk on a cycle that older data may hold.
constexpr const char* kRecordPushed =
    "WITH RECURSIVE below(id, sync_time) AS (SELECT eid, sync_time FROM client_share WHERE sync_time != 0"
    " UNION SELECT e.id, below.sync_time FROM client_entry AS e JOIN below ON e.parent = below.id)"
    " INSERT OR IGNORE INTO client_sent (vid) SELECT v.vid FROM client_version AS v"
    " JOIN client_entry AS e ON e.id = v.eid JOIN below ON below.id = v.eid WHERE v.cid != ''"
    " AND min(v.timestamp, CASE WHEN v.vid = (SELECT c.vid FROM client_version AS c WHERE c.eid = v.eid"
    " ORDER BY c.timestamp DESC, c.vid ASC LIMIT 1) THEN e.mtime ELSE 0 END) <= below.sync_time + 1";

zarnu_common::sqlite::Result<Unit> create_and_fill(Connection& c) {
  auto has = c.query_one(kHasTable, {}, [](zarnu_common::sqlite::Row& r) { return r.u64(0); });
  if (!has) return zarnu_common::Err(std::move(has).error());
  if (has->value_or(0) != 0) return Unit{};
  if (auto created = c.execute_batch(schema::kSent); !created) return created;
  if (auto marked = c.execute(kRecordMarked, {sync::kPushMark}); !marked) {
    return zarnu_common::Err(std::move(marked).error());
  }
  if (auto pushed = c.execute(kRecordPushed, {}); !pushed) return zarnu_common::Err(std::move(pushed).error());
  return Unit{};
}

}  // namespace

Result<Unit> init() {
  return run<Unit>([](Connection& c) { return c.transaction(create_and_fill); });
}

zarnu_common::sqlite::Result<Unit> record(Connection& c, const std::string& vid) {
  auto done = c.execute(kRecord, {vid});
  if (!done) return zarnu_common::Err(std::move(done).error());
  return Unit{};
}

}  // namespace zarnu_protocol::client::data::sent
