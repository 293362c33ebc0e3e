/*
 * Uses plain files in a shared folder in place of a network. Joining writes a node's repository
 * path under its peer id; a block lookup walks those entries, skips repositories whose lock is
 * free and reads straight from the other node's block folder. Name records are separate files that
 * need no running node.
 */
#include "tools/kubo/src/local_network.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/src/file_descriptor.h"
#include "tools/kubo/src/block_store.h"
#include "tools/kubo/src/files_util.h"

namespace zarnu_kubo {

namespace fs = std::filesystem;
using zarnu_common::FileDescriptor;

std::optional<LocalNetwork> LocalNetwork::from_environment() {
  const char* dir = std::getenv(kVariable);
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return LocalNetwork(fs::absolute(dir));
}

void LocalNetwork::join(const libp2p::PeerId& self, const fs::path& repo) const {
  fs::create_directories(dir_ / "peers");
  fs::create_directories(dir_ / "ipns");
  // Other processes read this path from their own working directories, so it has to be absolute.
  write_file_atomic(dir_ / "peers" / self.to_base58(), fs::absolute(repo).lexically_normal().string());
}

bool repository_in_use(const fs::path& repo) {
  FileDescriptor fd(::open((repo / "repo.lock").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // A shared request conflicts only with an exclusive holder, so several nodes can probe one
  // repository at once without taking each other for its daemon. LOCK_NB makes a held lock fail
  // with EWOULDBLOCK instead of waiting.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd.get(), LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

std::optional<Bytes> LocalNetwork::find_block(const libp2p::Multihash& hash, const libp2p::PeerId& self) const {
  std::error_code ec;
  const std::string own = self.to_base58();
  for (const auto& entry : fs::directory_iterator(dir_ / "peers", ec)) {
    const std::string name = entry.path().filename().string();
    if (name == own || name.find(".tmp-") != std::string::npos) continue;
    std::optional<std::string> repo;
    try {
      repo = read_file(entry.path(), 4096);
    } catch (const std::system_error&) {
      continue;
    }
    // An entry outlives its node, as leaving removes nothing here; the lock tells whether the node
    // still runs.
    if (!repo || !repository_in_use(*repo)) continue;
    std::optional<std::string> block;
    try {
      block = read_file(BlockStore::path_of(fs::path(*repo) / "blocks", hash), kMaxBlockSize);
    } catch (const std::system_error&) {
      continue;
    }
    if (!block) continue;
    Bytes bytes(block->begin(), block->end());
    // Only sha2-256 can be checked here. Under another hash, or when the bytes do not match, the
    // search moves on to the next peer.
    if (hash.code() == libp2p::multicodec::kSha2_256 && libp2p::sha256(bytes) == hash.digest()) return bytes;
  }
  return std::nullopt;
}

std::optional<std::string> LocalNetwork::get_record(const libp2p::PeerId& name) const {
  try {
    return read_file(dir_ / "ipns" / name.to_base58(), 64 * 1024);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

void LocalNetwork::put_record(const libp2p::PeerId& name, const std::string& record) const {
  fs::create_directories(dir_ / "ipns");
  write_file_atomic(dir_ / "ipns" / name.to_base58(), record);
}

}  // namespace zarnu_kubo
