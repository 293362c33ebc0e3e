// PeerFs: the client's file tree as the WebDAV layer sees it, over the
// client's files handle. Each operation takes a decoded tree path, writes
// its console line (tag "WebDAV", "DFS: <operation> " and the path in
// debug form) before it calls the files API, and turns every files error
// into an error kind (fs_error.h); files error texts go no further.
//
// Copies share the one files handle. Tree operations run on the calling
// thread against the database, as the file commands do; open is
// asynchronous because it takes the files API's lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "protocol/src/client/files/files.h"
#include "webdav/src/fs/fs_error.h"
#include "webdav/src/fs/peer_fs_entry.h"
#include "webdav/src/fs/peer_fs_file.h"

namespace zarnu_webdav::fs {

class PeerFs {
 public:
  explicit PeerFs(zarnu_protocol::client::files::Files files) : files_(std::move(files)) {}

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

 private:
  zarnu_protocol::client::files::Files files_;
};

}  // namespace zarnu_webdav::fs
