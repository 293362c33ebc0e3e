// Tree path texts as the files API reads them. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/src/client/files/error.h"

namespace zarnu_protocol::client::files {

// A path of two or more bytes that ends in "/" loses that one "/"; any
// other path stays as it is. The open-file table and the flush line use
// this text.
std::string normalise(std::string_view path);

// The last component of a path: pieces between "/", with empty and "."
// pieces dropped (except a "." that is the very first piece), when the
// last one is an ordinary name. "/", "", "." and paths ending in ".." have
// none: `NoSuchFileOrDirectory` carrying the path as passed.
Result<std::string> get_file_name(std::string_view path);

// The tree path that adding the local file `source` to `dest` writes
// (both normalised): dest itself when it has a last name, otherwise "/"
// followed by dest joined with the source's name ("/" and a.txt give
// "//a.txt", "" and a.txt give "/a.txt"). A source without a name:
// `NoSuchFileOrDirectory` carrying the source.
Result<std::string> add_target(const std::string& source, const std::string& dest);

}  // namespace zarnu_protocol::client::files
