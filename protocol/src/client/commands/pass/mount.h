// Where pass_join mounts a joined share: the directory under which the
// share's root appears, and the name it takes there.
//
// The name comes from the invite code, so from another member: a name that
// no tree path can reach ("", ".", "..", or one holding "/" or NUL) is
// replaced by "share". A name already taken by a live entry of the parent
// gets " (2)", " (3)" ... appended, counting from 2 on every call.
//
// Plain synchronous functions over the client store; they write nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/src/client/data/entry.h"
#include "protocol/src/client/files/error.h"

namespace zarnu_protocol::client::commands::pass {

// The share name, or "share" when no path can reach it.
std::string mount_base_name(std::string_view share_name);

// The unsaved mount directory: below the directory that `path` names (the
// root when absent), under the first free name. E30203 when `path` names
// no entry, E30218 when it names a file, each with the path as given; a
// store failure as the files error.
files::Result<data::Entry> mount_entry(const std::optional<std::string>& path, std::string_view share_name);

}  // namespace zarnu_protocol::client::commands::pass
