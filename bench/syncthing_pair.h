// Two Syncthing instances (the Debian package syncthing) that share one
// folder over loopback, as the anchor of sync_latency: discovery, relays,
// NAT traversal, the file watcher and the periodic rescan are all off, so
// a change travels only when a scan is asked for through the REST API.
// Start it on a thread inside the namespace the benchmark runs in; both
// instances end with the object.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace zarnu_bench {

class SyncthingPair {
 public:
  // Generates both identities, writes their configurations, starts both
  // and waits until they are connected and their folders idle. Throws
  // std::runtime_error (with the instances' logs) when that fails.
  SyncthingPair();
  ~SyncthingPair();
  SyncthingPair(const SyncthingPair&) = delete;
  SyncthingPair& operator=(const SyncthingPair&) = delete;

  // Writes `content` as the new file `name` on the first instance, asks it
  // to scan that name, and waits until the second holds the same bytes:
  // the seconds from the write to the verified copy. Throws after
  // `timeout`.
  double transfer(const std::string& name, const std::string& content,
                  std::chrono::seconds timeout = std::chrono::seconds(120));

  static std::string version();

 private:
  struct Instance {
    std::filesystem::path home, folder;
    std::string id;
    std::uint16_t listen = 0, gui = 0;
    zarnu::testing::LineProcess process;
  };
  std::string rest(const Instance& instance, const std::string& method, const std::string& target);
  void settle();
  std::string logs() const;

  zarnu::testing::TempDir dir_;
  std::string api_key_;
  std::vector<Instance> instances_;
};

}  // namespace zarnu_bench
