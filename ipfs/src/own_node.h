// The check behind ipfs_daemon_start: the node that was spawned (or found
// running) must answer at the repository's API address, and answer as the
// repository's own node, before any request is sent there. Another node
// holding that address (a user's own Kubo on the default port) would
// otherwise take the sealed content.
//
// The wait polls the API on a timer and reads what the echo and reaper
// jobs note about the node, so it holds no runtime worker and no lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "common/src/result.h"
#include "ipfs/src/error.h"
#include "ipfs/src/http_client.h"
#include "ipfs/src/ipfs.h"

namespace zarnu_ipfs::daemon {

// How long a start waits for its node to answer: 30 s. A test knob, read
// for this bound alone: the environment variable
// ZARNU_TEST_IPFS_START_SECONDS holding a whole number from 1 to 29
// shortens it, so that a test of a node that never answers does not wait
// the full bound. Any other value is ignored.
std::chrono::seconds start_bound();

// The peer id ("ID" of Kubo's `id` reply) of the node answering at
// `client`'s base address, asked before `deadline`.
boost::asio::awaitable<zarnu_common::Result<std::string, peer::Error>> answering_peer_id(
    const peer::HttpClient& client, std::chrono::steady_clock::time_point deadline);

// Waits until the node at `address` answers with the peer id of
// "repo/config" (success), another node answers there, or another
// account's server holds it ("[E20007]" either way), `node`
// ends first ("[E20005]" with its status and last output line) or the
// bound passes ("[E20006]"). A node given up on is killed and reaped
// before the answer.
boost::asio::awaitable<zarnu_common::Status<error::Error>> await_own_node(const Daemon& daemon, const Started& node,
                                                                          const peer::BaseAddress& address);

}  // namespace zarnu_ipfs::daemon
