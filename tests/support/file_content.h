// Whole files in and out, for tests that set up or check what a program
// under test reads and writes. Safe from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace zarnu::testing {

// The whole content of `path`; empty when there is no such file (one not
// written yet reads as nothing written). Other failures throw
// std::runtime_error.
std::string read_file(const std::filesystem::path& path);

// Replaces the content of `path` with `content`, making the file where
// there is none. Throws std::runtime_error on failure.
void write_file(const std::filesystem::path& path, const std::string& content);

// Whether two files hold the same bytes, read a block at a time so that
// files of gigabytes compare in little memory. A missing file differs.
bool same_content(const std::filesystem::path& a, const std::filesystem::path& b);

// Copies the program `from` into the folder `to` (made if missing), both
// open to every account (0755) whatever the umask: a program of the build
// tree, which may lie in a folder that no other account may enter, for a
// test that runs it as another account.
std::filesystem::path copy_program_for_every_account(const std::filesystem::path& from,
                                                     const std::filesystem::path& to);

}  // namespace zarnu::testing
