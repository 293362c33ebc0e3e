// The node's repository on disk, laid out as Kubo lays out its own:
// "config" (JSON, 0600), "version", "datastore_spec", "blocks" (the block
// store), "datastore" (MFS files and name records), "keystore" (one file
// per key, 0700) and, while a daemon runs, "repo.lock" and "api".
//
// Functions throw RepoError with the text Kubo's command line prints
// after "Error: ". Callable from any thread; the lock belongs to the
// process that took it.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/src/file_descriptor.h"
#include "libp2p/src/keys.h"
#include "libp2p/src/multiaddr.h"
#include "libp2p/src/peer_id.h"
#include "tools/kubo/src/files_util.h"

namespace zarnu_kubo {

class RepoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kKuboVersion = "0.36.0";
inline constexpr int kRepoVersion = 16;

// What the daemon needs from "config".
struct RepoConfig {
  libp2p::Ed25519PrivateKey identity;
  libp2p::PeerId peer_id;
  std::vector<libp2p::Multiaddr> api;
};

// The whole default configuration for a new node.
std::string default_config(const libp2p::Ed25519PrivateKey& identity);

// Creates the repository at `dir` (made 0775 when missing). Fails when a
// daemon holds it or "config" already exists.
void init_repo(const std::filesystem::path& dir, const libp2p::Ed25519PrivateKey& identity);

// Reads "config". `shown` is the folder as the user gave it, for messages.
RepoConfig read_config(const std::filesystem::path& dir, const std::string& shown);

// Takes DIR/repo.lock for the life of the returned descriptor.
zarnu_common::FileDescriptor lock_repo(const std::filesystem::path& dir, const std::string& shown);

}  // namespace zarnu_kubo
