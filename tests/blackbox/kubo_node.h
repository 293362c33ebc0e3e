// The Kubo-compatible node in a daemon's working directory, as a user
// would set it up: the program at "kubo/ipfs", and after ipfs_init the
// repository's API address moved to a port of the test's choosing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace zarnu::testing {

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// Links the node program into `working_dir`/kubo/ipfs.
void install_node(const std::filesystem::path& working_dir);
// Points the API (and the gateway) of the repository in `working_dir` at
// free ports; returns the API port.
std::uint16_t move_node_api(const std::filesystem::path& working_dir);

}  // namespace zarnu::testing
