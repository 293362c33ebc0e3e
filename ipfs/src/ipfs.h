// The handle to the local IPFS node: the state of the Kubo daemon process
// that the daemon runs from "kubo/ipfs", and the slot of the API client.
//
// Clones share both. Ipfs::peer copies the client under a short read lock,
// so no lock is held while anyone talks to Kubo. The node state's lock is
// held only while the child is spawned or killed. No node runs until
// ipfs_daemon_start.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "common/src/commands.h"
#include "common/src/result.h"
#include "ipfs/src/error.h"
#include "ipfs/src/peer.h"
#include "ipfs/src/process.h"

namespace zarnu_ipfs {

namespace daemon {

struct State {
  std::shared_mutex lock;
  std::optional<process::Child> child;
};

// The Kubo daemon process.
class Daemon {
 public:
  Daemon() : state_(std::make_shared<State>()) {}

  // Spawns "kubo/ipfs --repo-dir repo daemon" with the daemon's standard
  // streams, unless a node it started still runs.
  zarnu_common::Status<error::Error> start() const;
  // Kills the node it started ("[E20002]" when there is none, or when it
  // has already ended).
  zarnu_common::Status<error::Error> stop() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace daemon

struct PeerSlot {
  std::shared_mutex lock;
  std::optional<peer::Peer> peer;
};

class Ipfs {
 public:
  // A copy of the API client, or "[E20003]" before the first
  // ipfs_daemon_start got past reading the API address.
  zarnu_common::Result<peer::Peer, error::Error> peer() const;

  boost::asio::awaitable<void> register_commands(const zarnu_common::commands::Commands& commands) const;

  const daemon::Daemon& node() const { return daemon_; }
  const std::shared_ptr<PeerSlot>& slot() const { return slot_; }

 private:
  friend class IpfsBuilder;
  Ipfs() : slot_(std::make_shared<PeerSlot>()) {}
  daemon::Daemon daemon_;
  std::shared_ptr<PeerSlot> slot_;
};

class IpfsBuilder {
 public:
  Ipfs build() const { return Ipfs(); }
};

namespace helper {
// Echoes the lines of one pipe of a child as "IPFS" console lines (in dark
// red for its standard error) on the blocking pool, until the pipe ends.
void print_out(zarnu_common::FileDescriptor pipe, bool is_error);
}  // namespace helper

}  // namespace zarnu_ipfs
