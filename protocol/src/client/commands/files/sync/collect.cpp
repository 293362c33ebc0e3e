/*
 * Gathers the versions a push has to send by reading the share's root entry and, for a directory,
 * walking down from it. The path below the root is built up during the walk and joined with the
 * root's name for each version found. A failed read at any point drops the list gathered so far,
 * so the caller gets a full list or an error.
 */
#include "protocol/src/client/commands/files/sync/collect.h"

#include <utility>

#include "protocol/src/client/commands/files/sync/change_paths.h"
#include "protocol/src/client/data/data.h"
#include "protocol/src/client/data/entry.h"
#include "protocol/src/client/files/error.h"

namespace zarnu_protocol::client::commands::files::sync {
namespace {

using zarnu_common::Err;

bool sendable(const data::Version& version) { return version.aid == 0 && !version.cid.empty(); }

// The root's own level has an empty path, and adding a slash there would give "/a.jpg" in place of
// "a.jpg".
std::string joined(const std::string& below, const std::string& name) {
  return below.empty() ? name : below + "/" + name;
}

}  // namespace

Result<std::vector<Collected>> collect_changes(zarnu_common::sqlite::Connection& c, const data::Share& share) {
  auto root = data::entry::select(c, share.eid);
  if (!root) return Err(error::Error(client::files::Error(data::Error(std::move(root).error()))));
  if (!*root) return Err(error::Error(client::files::Error::data_inconsistency()));
  // The tree root counts as unnamed, so its file a.jpg travels as "//a.jpg", which the receiver
  // splits into an empty root name and a.jpg.
  const std::string root_name = (*root)->kind == data::EntryKind::Root ? "" : (*root)->name;
  std::vector<Collected> list;

  if ((*root)->kind == data::EntryKind::File) {
    // A file root not marked for syncing is no error: the push simply has nothing to send.
    if (!(*root)->is_sync()) return list;
    auto versions = data::version::select_since(c, (*root)->id, share.sync_time);
    if (!versions) return Err(error::Error(data::Error(std::move(versions).error())));
    for (auto& version : *versions) {
      if (sendable(version)) list.push_back({change_path(root_name, ""), std::move(version)});
    }
    return list;
  }

  // Depth first with a stack of our own: a tree may be deeper than the
  // thread's stack would allow recursion. `below` is the directory's path
  // under the root.
  std::vector<std::pair<std::string, std::uint64_t>> pending{{"", (*root)->id}};
  // With directories a and b under the root and x inside a, the visits go root, a, a/x, b: b is
  // pushed before a, and x lands above b.
  while (!pending.empty()) {
    // Moved out before pop_back destroys the pair. The loop then owns the path and id, so
    // emplace_back may reallocate the stack without harm to them.
    auto [below, id] = std::move(pending.back());
    pending.pop_back();
    auto versions = data::version::select_for_sync(c, id, share.sync_time);
    if (!versions) return Err(error::Error(data::Error(std::move(versions).error())));
    for (auto& [name, version] : *versions) {
      if (sendable(version)) list.push_back({change_path(root_name, joined(below, name)), std::move(version)});
    }
    auto dirs = data::entry::select_dirs(c, id);
    if (!dirs) return Err(error::Error(data::Error(std::move(dirs).error())));
    // Reversed onto the stack, so they come off in the store's order.
    for (auto dir = dirs->rbegin(); dir != dirs->rend(); ++dir) pending.emplace_back(joined(below, dir->name), dir->id);
  }
  return list;
}

Result<std::vector<Collected>> collect_changes(const data::Share& share) {
  auto c = data::open();
  if (!c) return Err(error::Error(client::files::Error(std::move(c).error())));
  // The connection lives until this call returns, and the collected versions do not depend on it.
  return collect_changes(*c, share);
}

}  // namespace zarnu_protocol::client::commands::files::sync
