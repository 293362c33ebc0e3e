// What the daemon keeps in its working directory for itself is its user's
// alone: the database "data" (every key, pass and sealed content key)
// with the files SQLite makes beside it, and the node's repository "repo"
// (its identity, its keys and the sealed blocks). A working directory in
// a home folder that other accounts may enter, as a new account's is by
// default, must not hand them these. Each file and folder is made with
// its mode (SQLite's files by the SQLite layer, "repo" by ipfs_init), not
// through a process-wide umask: the files that files_get writes for the
// user keep the modes the user's umask gives them.
#pragma once

#include <string>

namespace zarnu_common::own_files {

// What closing the state of an earlier version did: the console line that
// says so ("" when nothing was open to others), and whether anything open
// could not be closed.
struct Closing {
  std::string line;
  bool failed = false;
};

// Takes every permission of group and others from "data", its journal,
// WAL and shared-memory files and "repo" in the working directory, where
// they exist and have any: earlier versions left "data" 0644 and "repo"
// 0755 (with the usual umask). What they hold is served as before.
Closing close_earlier_state();

}  // namespace zarnu_common::own_files
