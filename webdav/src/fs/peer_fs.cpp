/*
 * Carries out the WebDAV file operations on the files API and reduces its errors to the few kinds
 * of FsError. Operations on the tree go straight through to that API, with a stat beforehand where
 * the caller needs to know why something cannot be done. Dead properties live apart from the tree,
 * in a shared cache of one map per entry id behind a read-write lock: readers take a copy, and a
 * patch works on a copy that replaces the old map whole.
 */
#include "webdav/src/fs/peer_fs.h"

#include <boost/asio/this_coro.hpp>

#include "common/src/console.h"
#include "common/src/debug_text.h"
#include "protocol/src/client/files/tree.h"

namespace zarnu_webdav::fs {
namespace {

namespace console = zarnu_common::console;
namespace files = zarnu_protocol::client::files;
using zarnu_common::Err;

void line(std::string_view operation, const std::string& path) {
  console::log(console::Tag::Webdav, std::string(operation) + zarnu_common::debug::quoted(path));
}

void line(std::string_view operation, const std::string& from, const std::string& to) {
  console::log(console::Tag::Webdav,
               std::string(operation) + zarnu_common::debug::quoted(from) + " " + zarnu_common::debug::quoted(to));
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

// The files error is dropped here, so callers that need a finer reason have to find it before the
// call, as create_dir does.
FsResult<Unit> done_or_failure(const files::Result<Unit>& result) {
  if (!result) return Err(FsError::GeneralFailure);
  return Unit{};
}

}  // namespace

// The stat comes first to tell apart the reasons for a refusal. It reserves nothing: the entry can
// change before open_handle runs, and that call's own error then decides.
boost::asio::awaitable<FsResult<PeerFsFile>> PeerFs::open(const std::string& path, files::OpenFlags flags) const {
  line("DFS: open ", path);
  auto stat = files::stat(path);
  if (stat) {
    // Asked before the directory test, so create_new on an existing directory gives Exists, not
    // Forbidden.
    if (flags.create_new) co_return Err(FsError::Exists);
    if (stat->is_dir) co_return Err(FsError::Forbidden);
  } else if (stat.error().kind() == files::Error::Kind::EntryNotFound) {
    if (!flags.creates()) co_return Err(FsError::NotFound);
  } else {
    co_return Err(FsError::GeneralFailure);
  }
  auto opened = co_await files_.open_handle(path, flags);
  if (!opened) {
    // Only a file already open for writing is singled out, so that the client can be told to wait
    // instead of being given a general failure.
    co_return Err(opened.error().kind() == files::Error::Kind::OpenForWriting ? FsError::Busy
                                                                              : FsError::GeneralFailure);
  }
  // The file keeps the executor of the coroutine that opened it.
  auto executor = co_await boost::asio::this_coro::executor;
  co_return PeerFsFile(files_, path, opened->handle, PeerFsEntry::from(opened->entry), std::move(opened->cid),
                       flags.append, flags.truncate, std::move(executor));
}

FsResult<std::vector<PeerFsEntry>> PeerFs::read_dir(const std::string& path) const {
  line("DFS: read_dir ", path);
  auto children = files::ls(path);
  if (!children) return Err(FsError::GeneralFailure);
  std::vector<PeerFsEntry> out;
  out.reserve(children->size());
  for (const auto& child : *children) out.push_back(PeerFsEntry::from(child));
  return out;
}

FsResult<PeerFsEntry> PeerFs::metadata(const std::string& path) const {
  auto stat = files::stat(path);
  // Whatever made stat fail, the entry counts as absent here, while open tells a missing entry
  // from other failures.
  if (!stat) return Err(FsError::NotFound);
  return PeerFsEntry::from(*stat);
}

FsResult<std::string> PeerFs::content_id(const PeerFsEntry& entry) const {
  // Asked by id, not by path, so the answer belongs to the entry the caller holds even if the path
  // has since come to name another.
  auto cid = files::current_cid(entry.id);
  if (!cid) return Err(FsError::GeneralFailure);
  return std::move(*cid);
}

FsResult<Unit> PeerFs::create_dir(const std::string& path) const {
  line("DFS: create_dir ", path);
  // The order matters to mkcol: Exists becomes 405, while a missing parent (NotFound) or one that
  // is a file (Forbidden) becomes 409. mkdir alone would give GeneralFailure for all three, and so
  // 500.
  if (files::stat(path)) return Err(FsError::Exists);
  auto parent = files::stat(parent_of(path));
  if (!parent) return Err(FsError::NotFound);
  if (!parent->is_dir) return Err(FsError::Forbidden);
  return done_or_failure(files::mkdir(path, false));
}

FsResult<Unit> PeerFs::remove_dir(const std::string& path) const {
  line("DFS: remove_dir ", path);
  return done_or_failure(files::rm(path));
}

FsResult<Unit> PeerFs::remove_file(const std::string& path) const {
  line("DFS: remove_file ", path);
  return done_or_failure(files::rm(path));
}

// The caller has to clear the new name first, as copy_move_locked does; nothing here looks at what
// stands there.
FsResult<Unit> PeerFs::rename(const std::string& from, const std::string& to) const {
  line("DFS: rename ", from, to);
  return done_or_failure(files::mv(from, to));
}

FsResult<Unit> PeerFs::copy(const std::string& from, const std::string& to) const {
  line("DFS: copy ", from, to);
  return done_or_failure(files::cp(from, to));
}

boost::asio::awaitable<FsResult<PeerFs::PropertyMap>> PeerFs::get_props_cache(const std::string& path) const {
  auto eid = files::get_eid(path);
  if (!eid) co_return Err(FsError::NotFound);
  auto guard = co_await props_cache_->lock.read();
  const auto found = props_cache_->maps.find(*eid);
  // An entry that never had a property gives an empty map, not an error; NotFound is kept for a
  // path without an entry. The map is copied while the guard is held, so the caller can use it
  // freely afterwards.
  co_return found == props_cache_->maps.end() ? PropertyMap{} : found->second;
}

// All items take effect or none does. There is one status for each item, in the order given, and a
// patch over the bound is still a successful result, so that the caller can report on every
// property.
boost::asio::awaitable<FsResult<std::vector<PatchStatus>>> PeerFs::patch_props(const std::string& path,
                                                                               std::vector<PropPatch> items) const {
  auto eid = files::get_eid(path);
  if (!eid) co_return Err(FsError::NotFound);
  // Held from the copy to the filing: a patch of the same entry that ran
  // in between would otherwise be lost when this one is filed whole.
  auto guard = co_await props_cache_->lock.write();
  PropertyMap map;
  if (const auto found = props_cache_->maps.find(*eid); found != props_cache_->maps.end()) map = found->second;
  std::size_t total = 0;
  for (const auto& [key, property] : map) total += property.content.size();
  // Only the whole patch is filed, so only its final total counts: a set
  // that passes the bound on the way is fine when a later remove makes
  // room. The sets that passed it are the ones to blame when the end is
  // still over.
  std::vector<bool> passed;
  passed.reserve(items.size());
  for (auto& item : items) {
    auto key = std::make_pair(item.property.ns, item.property.name);
    // The old content leaves the total before the new one enters it: replacing 40 bytes by 70 in a
    // total of 100 gives 130, not 170. Only content counts, not names.
    if (const auto found = map.find(key); found != map.end()) {
      total -= found->second.content.size();
      map.erase(found);
    }
    if (item.set) {
      total += item.property.content.size();
      map.emplace(std::move(key), std::move(item.property));
    }
    // Take a bound of 100 and sets of 60 and 50 bytes: the totals are 60 and 110, so the second
    // set is marked and ends as TooLarge, the first as NotDone. If a remove of the first follows,
    // the total ends at 50 and all three are Done.
    passed.push_back(item.set && total > kMaxPropertyBytes);
  }
  const bool over = total > kMaxPropertyBytes;
  std::vector<PatchStatus> statuses;
  statuses.reserve(items.size());
  for (const bool blamed : passed) {
    statuses.push_back(!over ? PatchStatus::Done : blamed ? PatchStatus::TooLarge : PatchStatus::NotDone);
  }
  // The stored map has not been touched up to here, so leaving now discards the whole patch.
  if (over) co_return statuses;
  // The entry may have gone while the patch was worked out.
  eid = files::get_eid(path);
  if (!eid) co_return Err(FsError::NotFound);
  props_cache_->maps.insert_or_assign(*eid, std::move(map));
  co_return statuses;
}

boost::asio::awaitable<FsResult<std::vector<DeadProperty>>> PeerFs::get_props(const std::string& path,
                                                                              bool with_content) const {
  auto map = co_await get_props_cache(path);
  if (!map) co_return Err(map.error());
  std::vector<DeadProperty> out;
  out.reserve(map->size());
  for (auto& [key, property] : *map) {
    // The map is this call's own copy, so clearing and moving out of it leaves the cache as it
    // was. Namespace and name stay for callers that only list properties.
    if (!with_content) property.content.clear();
    out.push_back(std::move(property));
  }
  co_return out;
}

boost::asio::awaitable<FsResult<std::string>> PeerFs::get_prop(const std::string& path, const std::string& ns,
                                                               const std::string& name) const {
  auto map = co_await get_props_cache(path);
  if (!map) co_return Err(map.error());
  const auto found = map->find(std::make_pair(ns, name));
  // A property stored with empty content is answered like one that does not exist.
  if (found == map->end() || found->second.content.empty()) co_return Err(FsError::NotFound);
  co_return found->second.content;
}

}  // namespace zarnu_webdav::fs
