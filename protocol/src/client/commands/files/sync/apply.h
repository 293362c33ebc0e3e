// Applying one pulled change to the receiver's tree: where it lands (inside
// the receiver's share root, never elsewhere), the directories it needs,
// the file entry and the version. Database only: the content stays in IPFS
// under the change's CID.
#pragma once

#include <string>
#include <variant>

#include "common/src/sqlite.h"
#include "protocol/src/client/data/entry.h"
#include "protocol/src/client/error.h"
#include "protocol/src/client/messages/messages.h"

namespace zarnu_protocol::client::commands::files::sync {

// The version is stored now.
struct Applied {};
// A version of that vid is stored already: the change came before (a pull
// that failed after applying it, or two pulls at once).
struct AlreadyApplied {};
// The change cannot land; why, for the line that says so.
struct Unappliable {
  std::string reason;
};
using Application = std::variant<Applied, AlreadyApplied, Unappliable>;

// Applies `change` in the share whose root entry is `root`, at `root_path`,
// on `c` inside the caller's transaction, which sees what it wrote before.
// A change that names a directory, lies below a file, has no content (cid
// ""), a key that is not 32 bytes, a uid that is not 16, a cid or vid with
// other than visible ASCII, or a size or time past what the store holds is
// unappliable, and so is a path refused by change_target. Missing directories are made (Sync), a new
// file gets the change's times and size (Sync); a version that becomes its
// file's current one sets the file's size and mtime. A store failure is
// the error; what it wrote before the failure is the caller's to undo.
Result<Application> apply_change(zarnu_common::sqlite::Connection& c, const data::Entry& root,
                                 const std::string& root_path, const messages::Change& change);

}  // namespace zarnu_protocol::client::commands::files::sync
