// The paths of the road of a change, as pure functions: which shares a
// push or pull of a tree path takes, the path a pushed change carries, and
// where a pulled change lands in the receiver's tree.
//
// A change path is "/", the author's share root name ("" when the author
// shares its whole tree), then "/" and the file's names below that root
// (nothing more for a file root): /photos/2023/a.jpg, //a.jpg, /a.txt.
// Members name their copies of a share as they like, so the receiver drops
// the author's root name and puts what follows under its own share root,
// never anywhere else in its tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/src/result.h"

namespace zarnu_protocol::client::commands::files::sync {

// Whether a push or pull of the tree path `requested` takes the share
// whose root lies at `root_path`: when the names of `requested` (pieces
// between "/", empty ones skipped) lead the root's names whole. "/" takes
// every share; /photos takes /photos and /photos/x but not /photographs;
// /photos/2023 does not take /photos.
bool selects(std::string_view requested, std::string_view root_path);

// The change path of a version of the file `below` ("/"-joined names under
// the share root; empty for the root itself) in a share whose root entry
// is named `root_name` ("" for the tree root).
std::string change_path(std::string_view root_name, std::string_view below);

// Why a pulled change cannot land.
enum class Refusal {
  NotAbsolute,    // the path does not begin with "/"
  DotName,        // a "." or ".." name
  OntoDirectory,  // it names the receiver's directory root itself
  BelowFile,      // names below a file root
};
std::string_view refusal_text(Refusal refusal);

// The tree path where a change lands in the receiver's share rooted at
// `root_path` (its absolute path, "/" for the tree root): the root joined
// with the change path less its first name. On a file root the change
// lands on the file itself when at most one name follows the first. The
// result always lies at or below `root_path`.
zarnu_common::Result<std::string, Refusal> change_target(std::string_view change_path, std::string_view root_path,
                                                         bool root_is_file);

// The share's sync time after a push that began in second `start` sent all
// of the share's changes, when it was `old` before: start − 1, so that a
// version made later in that second still counts as newer; never earlier
// than `old`.
std::uint64_t next_sync_time(std::uint64_t old, std::uint64_t start);

}  // namespace zarnu_protocol::client::commands::files::sync
