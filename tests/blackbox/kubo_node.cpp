/*
 * Links the node program into a working directory, then edits the repository's JSON config in
 * place, which must already exist when the ports are moved.
 */
#include "tests/blackbox/kubo_node.h"

#include <nlohmann/json.hpp>
#include <regex>

#include "tests/blackbox/daemon_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/file_content.h"

namespace zarnu::testing {

namespace fs = std::filesystem;

void install_node(const fs::path& working_dir) {
  fs::create_directories(working_dir / "kubo");
  // Throws if the link already exists, so call this once per directory.
  fs::create_symlink(zarnu_build::kNodeProgram, working_dir / "kubo" / "ipfs");
}

std::uint16_t move_node_ports(const fs::path& working_dir, std::optional<std::uint16_t> api) {
  const fs::path path = working_dir / "repo" / "config";
  auto config = nlohmann::json::parse(read_file(path));
  const std::uint16_t api_port = api ? *api : free_port();
  config["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/" + std::to_string(api_port);
  config["Addresses"]["Gateway"] = "/ip4/127.0.0.1/tcp/" + std::to_string(free_port());
  const std::string swarm_port = std::to_string(free_port());
  const std::regex port("/(tcp|udp)/[0-9]+");
  if (config["Addresses"].contains("Swarm")) {
    for (auto& address : config["Addresses"]["Swarm"]) {
      address = std::regex_replace(address.get<std::string>(), port, "/$1/" + swarm_port);
    }
  }
  write_file(path, config.dump(2));
  return api_port;
}

}  // namespace zarnu::testing
