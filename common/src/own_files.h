// What the daemon keeps in its working directory for itself is its user's
// alone: the database "data" (every key, pass and sealed content key)
// with the files SQLite makes beside it, and the node's repository "repo"
// (its identity, its keys and the sealed blocks). A working directory in
// a home folder that other accounts may enter, as a new account's is by
// default, must not hand them these. Each file and folder is made with
// its mode (SQLite's files by the SQLite layer, "repo" by ipfs_init), not
// through a process-wide umask: the files that files_get writes for the
// user keep the modes the user's umask gives them.
//
// Modes alone do not make a place safe: where another account may write
// into the folder, or has put a file or a symbolic link where the daemon
// keeps its own, what the daemon writes is that account's to read or
// replace. The daemon runs only where its keys do not depend on other
// accounts behaving well, and says so in one line when it refuses: the
// path, its owner and mode, and what the user can do. Nothing here changes
// the umask or follows a symbolic link.
//
// All of it works on the process's working directory, from the thread
// that starts the daemon or runs ipfs_init; it costs a few lstat calls
// unless an earlier version left something open.
#pragma once

#include <string>

#include "common/src/result.h"

namespace zarnu_common::own_files {

// Before anything is written in the working directory: it must be owned by
// the daemon's user (its effective uid) or root, and no other account may
// write to it (a sticky bit does not excuse that; a group write bit passes
// only for the owner's private group, which has no other member, as a
// umask of 002 leaves folders). "data", its journal, WAL and
// shared-memory files and "repo", where they exist, must be the user's and
// no symbolic link. The refusal is the line to show.
Status<std::string> check_working_directory();

// For ipfs_init, which found "repo" there already when it went to make
// it: only the user's own folder, not a symbolic link, goes on.
Status<std::string> check_repo();

// After check_working_directory: closes what an earlier version left open
// to group or others. "data" and SQLite's files beside it lose those
// permissions; "data" is then copied into a new file and renamed into
// place, so that a handle another account opened before sees nothing the
// daemon writes from now on. "repo" and everything in it is closed: every
// folder 0700, every file at most 0600. What they hold is served as
// before. The console line that says what was closed ("" when nothing
// was open), or the refusal when something open could not be closed.
Result<std::string, std::string> close_earlier_state();

}  // namespace zarnu_common::own_files
