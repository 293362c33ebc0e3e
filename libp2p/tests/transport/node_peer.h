// The js-libp2p peer of libp2p/interop (peer.mjs) as a child process: its
// arguments, its JSON lines on standard output, and its end when the
// object goes (standard input closed, then SIGKILL if it lingers).
//
// It runs on the Node of the interop folder's node_modules (npm ci there
// installs it); without that it falls back to the `node` on PATH with the
// Promise.withResolvers polyfill.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace libp2p::testing {

class NodePeer {
 public:
  explicit NodePeer(const std::vector<std::string>& arguments) : NodePeer("peer.mjs", arguments) {}
  // Another script of the interop folder; `prefix` goes before the node
  // command line (`ip netns exec NAME` runs it inside a namespace).
  NodePeer(const std::string& script, const std::vector<std::string>& arguments,
           const std::vector<std::string>& prefix = {});

  // The next JSON line, waiting at most `timeout`; nothing on timeout, on
  // the end of output or on a line that is no JSON.
  std::optional<nlohmann::json> next_line(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return process_.next_json(timeout);
  }
  // Like next_line, without waiting.
  std::optional<nlohmann::json> poll_line() { return next_line(std::chrono::milliseconds(0)); }
  bool started() const { return process_.started(); }
  // Writes one line (a newline is added) to its standard input.
  bool send_line(const std::string& line) { return process_.send_line(line); }

 private:
  zarnu::testing::LineProcess process_;
};

// The folder that holds peer.mjs; empty (with a test failure) when its
// packages are not installed.
std::string interop_dir();

}  // namespace libp2p::testing
