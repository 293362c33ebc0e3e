// Tree path texts as the files API reads them. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/src/client/files/error.h"

namespace zarnu_protocol::client::files {

// A path of two or more bytes that ends in "/" loses that one "/"; any
// other path stays as it is. The open-file table and the flush line use
// this text.
std::string normalise(std::string_view path);

// The names along a tree path, as views into `path`: the pieces between
// "/", empty ones skipped, so "/", "" and "//" name the root and "//a///b/"
// is /a/b. The tree has no "." or ".." entries: a path with such a piece
// is refused with `InvalidName` carrying the path as passed, so that no
// lookup and no name taken from a path can read one differently.
Result<std::vector<std::string_view>> tree_names(std::string_view path);

// The name that a local file keeps in the tree: the last piece between
// "/" of its local path, with empty and "." pieces dropped (except a "."
// that is the very first piece), when that is an ordinary name. "/", "",
// "." and paths ending in ".." have none: `NoSuchFileOrDirectory`
// carrying the path as passed.
Result<std::string> get_file_name(std::string_view path);

// The tree path that adding the local file `source` to `dest` writes
// (both normalised): dest itself when it has a last name, otherwise "/"
// followed by dest joined with the source's name ("/" and a.txt give
// "//a.txt", "" and a.txt give "/a.txt"). A dest with a "." or ".." piece:
// `InvalidName` carrying dest; a source without a name:
// `NoSuchFileOrDirectory` carrying the source.
Result<std::string> add_target(const std::string& source, const std::string& dest);

}  // namespace zarnu_protocol::client::files
