// Small file helpers shared by the stores. Every file a store keeps is
// written whole to a temporary name and renamed into place, so a process
// killed at any moment leaves either the old or the new content, never a
// torn one. Callable from any thread.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "libp2p/src/bytes.h"

namespace zarnu_kubo {

// Writes `content` to `path` through a temporary file in the same folder.
// Throws std::system_error on failure.
void write_file_atomic(const std::filesystem::path& path, std::string_view content, int mode = 0644);

// The whole file, or nothing when it does not exist. Files larger than
// `limit` bytes count as unreadable (std::system_error EFBIG); other
// failures throw std::system_error.
std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t limit);

// A name no other writer picks: the process id and a random part from the
// process's one random source.
std::string unique_suffix();

// Throws std::system_error with errno and `what`.
[[noreturn]] void throw_errno(const std::string& what);

}  // namespace zarnu_kubo
