// The tree operations of the files API: list, describe, make, copy, move
// and remove entries by tree path, and find an entry's id. They need no
// `Files` handle and touch only the database (never IPFS nor the open-file
// table), so they can run while a file of the same path is open. No lock is
// taken; each database step runs on its own connection.
//
// ls, stat and mkdir drop one trailing "/" from a path of two or more bytes
// and name that text in their errors; the others name the path as passed.
// A path with a "." or ".." piece names nothing and is refused
// (InvalidName) before anything is looked up or made.
// The destination of cp and mv is the entry's full new path, never a
// directory to copy or move into, and nothing already there is replaced:
// the directory may then hold two entries of one name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/src/client/files/error.h"
#include "protocol/src/client/files/fs_entry.h"

namespace zarnu_protocol::client::files {

using zarnu_common::Unit;

// The live children of the entry at the path, in the store's order; a file
// lists nothing.
Result<std::vector<FsEntry>> ls(std::string_view path);
Result<FsEntry> stat(std::string_view path);
// Makes the directory at the path. A live entry of any kind already there
// is DirectoryExists (so "/" always is). A missing parent is EntryNotFound,
// or, with `recursive`, made first, outermost first, in one walk down the
// path.
Result<Unit> mkdir(std::string_view path, bool recursive);
// Copies the entry at `source` (a file with its current version, a
// directory with its live subtree) to the new path `dest`. Checked in this
// order: dest's parent, source, dest's name; then the root and a dest
// inside source are refused.
Result<Unit> cp(std::string_view source, std::string_view dest);
// Moves and renames the entry at `source` to the new path `dest`; it keeps
// its id, versions and subtree and becomes Mod. Checked like cp.
Result<Unit> mv(std::string_view source, std::string_view dest);
// Soft-removes the entry and its live subtree; removing "/" empties the
// tree, and the next lookup makes a new root.
Result<Unit> rm(std::string_view path);
Result<std::uint64_t> get_eid(std::string_view path);
// The CID of the current version of entry `eid`: "" before its first
// flush; DataInconsistency for an entry without a version (a directory).
Result<std::string> current_cid(std::uint64_t eid);

}  // namespace zarnu_protocol::client::files
