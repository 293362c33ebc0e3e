// PeerFs: the client's file tree as the WebDAV layer sees it, over the
// client's files handle. Each operation takes a decoded tree path, writes
// its console line (tag "WebDAV", "DFS: <operation> " and the path in
// debug form) before it calls the files API, and turns every files error
// into an error kind (fs_error.h); files error texts go no further.
//
// Dead properties live in memory only, in a cache filed by entry id that
// lasts as long as the process: a move keeps them (the entry stays), a
// copy starts without (new entries), and an entry removed takes its own
// along. A property is keyed by its namespace and name as a pair.
//
// Copies share the one files handle and the one property cache. Tree
// operations run on the calling thread against the database, as the file
// commands do; open is asynchronous because it takes the files API's
// lock, and the property operations because they take the cache's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/src/async_lock.h"
#include "protocol/src/client/files/files.h"
#include "webdav/src/fs/fs_error.h"
#include "webdav/src/fs/peer_fs_entry.h"
#include "webdav/src/fs/peer_fs_file.h"

namespace zarnu_webdav::fs {

// A dead property: its namespace URI ("" for none), local name and
// content (the property element as the request layer writes it back).
struct DeadProperty {
  std::string ns;
  std::string name;
  std::string content;
};

// One item of a property patch: set (content included) or remove.
struct PropPatch {
  bool set = false;
  DeadProperty property;
};

enum class PatchStatus {
  Done,
  TooLarge,  // the entry's properties would pass kMaxPropertyBytes with it
  NotDone,   // another item of the patch failed: nothing was applied
};

class PeerFs {
 public:
  // What one entry's properties may hold, content counted.
  static constexpr std::size_t kMaxPropertyBytes = 64 * 1024;

  explicit PeerFs(zarnu_protocol::client::files::Files files)
      : files_(std::move(files)), props_cache_(std::make_shared<PropsCache>()) {}

  // A reader (no write or append flag) or a writer of the file at the
  // path. A live entry there: Exists with create_new, Forbidden for a
  // directory. None: NotFound unless a create flag is set. Busy: another
  // request writes the file. Any other failure: GeneralFailure (a missing
  // parent among them).
  boost::asio::awaitable<FsResult<PeerFsFile>> open(const std::string& path,
                                                    zarnu_protocol::client::files::OpenFlags flags) const;
  // The live children, in the store's order; a file lists nothing.
  FsResult<std::vector<PeerFsEntry>> read_dir(const std::string& path) const;
  // NotFound on any failure.
  FsResult<PeerFsEntry> metadata(const std::string& path) const;
  // The CID of a file's current content ("" before its first flush).
  FsResult<std::string> content_id(const PeerFsEntry& entry) const;
  // Exists when an entry is there; NotFound when the parent is missing;
  // Forbidden when it is a file.
  FsResult<Unit> create_dir(const std::string& path) const;
  // Soft removal of the entry and its subtree, whatever its kind.
  FsResult<Unit> remove_dir(const std::string& path) const;
  FsResult<Unit> remove_file(const std::string& path) const;
  // Move and copy to the full new path. Neither looks at the destination:
  // the request layer clears it first.
  FsResult<Unit> rename(const std::string& from, const std::string& to) const;
  FsResult<Unit> copy(const std::string& from, const std::string& to) const;

  // Dead properties, which every entry may have. The patch applies the
  // items in order, all or none: a status per item, all Done when the
  // patch was filed. NotFound when no live entry is at the path
  // (before or after), and then nothing is filed. Overlapping patches of
  // one entry run one after the other.
  boost::asio::awaitable<FsResult<std::vector<PatchStatus>>> patch_props(const std::string& path,
                                                                         std::vector<PropPatch> items) const;
  // The entry's properties, with their content or without.
  boost::asio::awaitable<FsResult<std::vector<DeadProperty>>> get_props(const std::string& path,
                                                                        bool with_content) const;
  // The content of one property; NotFound when it is not set.
  boost::asio::awaitable<FsResult<std::string>> get_prop(const std::string& path, const std::string& ns,
                                                         const std::string& name) const;

 private:
  using PropertyMap = std::map<std::pair<std::string, std::string>, DeadProperty>;
  struct PropsCache {
    zarnu_common::AsyncRwLock lock;
    std::unordered_map<std::uint64_t, PropertyMap> maps;
  };

  // A copy of the entry's property map (empty when it has none), or
  // NotFound when no live entry is at the path.
  boost::asio::awaitable<FsResult<PropertyMap>> get_props_cache(const std::string& path) const;

  zarnu_protocol::client::files::Files files_;
  std::shared_ptr<PropsCache> props_cache_;
};

}  // namespace zarnu_webdav::fs
