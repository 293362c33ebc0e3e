// Rows of client_version: the content history of each file. The current
// version of an entry is the one with the greatest timestamp, ties going to
// the smallest vid in SQLite's byte order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/src/sqlite.h"
#include "protocol/src/client/data/error.h"

namespace zarnu_protocol::client::data::version {

struct Version {
  std::string vid;  // 8 characters of [A-Za-z0-9] when made here; a pulled version keeps its author's
  std::uint64_t eid = 0;
  std::string cid;  // "" until the content was first flushed
  std::array<std::uint8_t, 32> key{};
  std::uint64_t size = 0;  // plaintext bytes
  std::uint64_t aid = 0;   // client_author row; 0 for a version made here
  std::uint64_t timestamp = 0;

  // Reads the first seven columns (vid, eid, cid, key, size, aid,
  // timestamp); later columns are not touched.
  static Version from_row(zarnu_common::sqlite::Row& row);
  // Version { vid: "..", eid: .., cid: "..", key: [1, 2, ...], size: .., aid: .., timestamp: .. }
  std::string debug() const;
  bool operator==(const Version&) const = default;
};

// Creates client_version and idx_eid where missing; hands back the
// still open connection.
Result<zarnu_common::sqlite::Connection> init();

// A vid already in the table fails with SQLite's UNIQUE error.
Result<Unit> insert(const Version& version);
// The same on the caller's connection, inside its transaction.
zarnu_common::sqlite::Result<Unit> insert(zarnu_common::sqlite::Connection& c, const Version& version);
// The version of that vid, of whichever entry.
Result<std::optional<Version>> select(const std::string& vid);
zarnu_common::sqlite::Result<std::optional<Version>> select(zarnu_common::sqlite::Connection& c,
                                                            const std::string& vid);
// The entry's versions newer than `since`, in the store's order.
Result<std::vector<Version>> select_since(std::uint64_t eid, std::uint64_t since);
zarnu_common::sqlite::Result<std::vector<Version>> select_since(zarnu_common::sqlite::Connection& c, std::uint64_t eid,
                                                                std::uint64_t since);
// The entry's current version, whether or not the entry is live.
Result<std::optional<Version>> select_current(std::uint64_t eid);
zarnu_common::sqlite::Result<std::optional<Version>> select_current(zarnu_common::sqlite::Connection& c,
                                                                    std::uint64_t eid);
// (file name, version) for every version newer than `since` of every file
// directly under `parent` whose status is Sync, removed ones included.
Result<std::vector<std::pair<std::string, Version>>> select_for_sync(std::uint64_t parent, std::uint64_t since);
zarnu_common::sqlite::Result<std::vector<std::pair<std::string, Version>>> select_for_sync(
    zarnu_common::sqlite::Connection& c, std::uint64_t parent, std::uint64_t since);

}  // namespace zarnu_protocol::client::data::version

namespace zarnu_protocol::client::data {
using version::Version;
}  // namespace zarnu_protocol::client::data
