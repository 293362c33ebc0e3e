// The handle to the local IPFS node: the state of the Kubo daemon process
// that the daemon runs from "kubo/ipfs", and the slot of the API client.
//
// Clones share both. Ipfs::peer copies the client under a short read lock,
// so no lock is held while anyone talks to Kubo. The node state's lock is
// held only while the child is spawned or killed. No node runs until
// ipfs_daemon_start, and the slot holds a client only once the node at the
// API address has answered as the repository's own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/src/commands.h"
#include "common/src/result.h"
#include "ipfs/src/error.h"
#include "ipfs/src/peer.h"
#include "ipfs/src/process.h"

namespace zarnu_ipfs {

namespace daemon {

// What the daemon learns about one node process while it runs: the last
// lines the node printed and, once it has ended and been reaped, how it
// ended. The echo and reaper jobs write it; a start waiting for the node
// reads it. Safe to use from any thread.
class Run {
 public:
  void saw_line(const std::string& line, bool is_error);
  void output_ended();
  // Reaped, with its exit status or -signal (nothing when the wait failed).
  void ended(std::optional<int> status);

  // The last line of its standard error, where a node says why it stops,
  // or else of its standard output ("" when it printed nothing). The two
  // streams are echoed apart, so their lines have no common order.
  std::string last_line() const;
  // True once both of the node's output streams have ended.
  bool output_done() const;
  bool has_ended() const;
  std::optional<int> status() const;

 private:
  mutable std::mutex lock_;
  std::string last_out_, last_error_;
  int open_streams_ = 2;
  bool ended_ = false;
  std::optional<int> status_;
};

struct State {
  std::shared_mutex lock;
  std::optional<process::Child> child;
  std::shared_ptr<Run> run;  // of `child`
};

// The node a start waits for.
struct Started {
  pid_t pid = -1;
  std::shared_ptr<Run> run;
};

// The Kubo daemon process.
class Daemon {
 public:
  Daemon() : state_(std::make_shared<State>()) {}

  // Spawns "kubo/ipfs --repo-dir repo daemon", its output echoed as IPFS
  // console lines, unless a node it started still runs; either way, the
  // node that now runs.
  zarnu_common::Result<Started, error::Error> start() const;
  // Kills the node it started ("[E20002]" when there is none, or when it
  // has already ended).
  zarnu_common::Status<error::Error> stop() const;
  // Kills `node` if it is still the one held: a start that gave up on it.
  void kill(const Started& node) const;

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
// red for its standard error) on the blocking pool, until the pipe ends;
// tells `run`, when given, each line and the end.
void print_out(zarnu_common::FileDescriptor pipe, bool is_error, std::shared_ptr<daemon::Run> run = nullptr);
}  // namespace helper

}  // namespace zarnu_ipfs
