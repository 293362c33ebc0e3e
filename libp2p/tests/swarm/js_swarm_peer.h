// The js-libp2p peer of libp2p/interop/swarm_peer.mjs in its listening
// role: its peer id and TCP address (without /p2p/), and its JSON lines.
// `prefix` goes before the node command line (`ip netns exec NAME` runs it
// inside a namespace).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/src/multiaddr.h"
#include "libp2p/src/peer_id.h"
#include "libp2p/tests/transport/node_peer.h"

namespace libp2p::testing {

struct JsSwarmPeer {
  explicit JsSwarmPeer(std::vector<std::string> extra = {}, const std::vector<std::string>& prefix = {})
      : process("swarm_peer.mjs", args(std::move(extra)), prefix) {
    auto hello = process.next_line();
    if (!hello) {
      ADD_FAILURE() << "the js peer did not start";
      return;
    }
    peer = PeerId::from_base58((*hello)["peer"].get<std::string>()).value();
    auto text = (*hello)["addrs"][0].get<std::string>();
    address = Multiaddr::parse(text.substr(0, text.find("/p2p/"))).value();
  }
  static std::vector<std::string> args(std::vector<std::string> extra) {
    extra.insert(extra.begin(), "listen");
    return extra;
  }
  // The next line that has `key`, skipping others.
  std::optional<nlohmann::json> next(const std::string& key) {
    for (;;) {
      auto line = process.next_line(std::chrono::seconds(60));
      if (!line) return std::nullopt;
      if (line->contains(key)) return line;
    }
  }

  NodePeer process;
  PeerId peer = PeerId::from_public_key(Ed25519PrivateKey::generate().public_key());
  Multiaddr address;
};

}  // namespace libp2p::testing
