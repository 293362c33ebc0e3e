// What a push sends of one share: the versions made here since the
// share's sync time, with the change path of each.
#pragma once

#include <string>
#include <vector>

#include "common/src/sqlite.h"
#include "protocol/src/client/data/share.h"
#include "protocol/src/client/data/version.h"
#include "protocol/src/client/error.h"

namespace zarnu_protocol::client::commands::files::sync {

struct Collected {
  std::string path;  // the change path
  data::Version version;
};

// Every version newer than `share.sync_time` of every Sync file of the
// share, removed files included, depth first: a directory's own files
// before those of its subdirectories, each in the store's order. Only
// versions made here count (aid 0): a pulled version is its author's to
// send. A version without content (cid "") is left for later: its flush
// gives it a new timestamp. On a file root, the file's own versions.
// "[E30201] data inconsistency error" when the root entry is not live;
// E30200 when reading it fails, E30000 for the versions and directories.
Result<std::vector<Collected>> collect_changes(const data::Share& share);
// The same on the caller's connection, inside its transaction.
Result<std::vector<Collected>> collect_changes(zarnu_common::sqlite::Connection& c, const data::Share& share);

}  // namespace zarnu_protocol::client::commands::files::sync
