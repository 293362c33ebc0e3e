// The Kubo-compatible node in a daemon's working directory, as a user
// would set it up: the program at "kubo/ipfs", and after ipfs_init the
// repository's ports moved to ports of the test's choosing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zarnu::testing {

// Links the node program into `working_dir`/kubo/ipfs.
void install_node(const std::filesystem::path& working_dir);
// Gives the node of the repository in `working_dir` its own API, gateway
// and swarm ports, so that it never meets another node on Kubo's default
// ports: `api` or a free port for the API, free ports for the rest.
// Returns the API port.
std::uint16_t move_node_ports(const std::filesystem::path& working_dir,
                              std::optional<std::uint16_t> api = std::nullopt);

}  // namespace zarnu::testing
