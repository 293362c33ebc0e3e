// A node in front of the suite's node: it passes every request on to it
// except those it is told to hold, which it takes and never answers, as a
// node does while it asks its network for content that no peer serves
// (the member who wrote it is offline), or as a node that is stuck. The
// answers to those it is told to pace come back in small pieces, as over
// a slow link, and may stop part way, as from a node whose peer went away
// in the middle of a transfer. What it passes on is one request per
// connection: the answer closes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipfs/src/ipfs.h"

namespace zarnu_protocol::client::files::testing {

class HoldingNode {
 public:
  // Whether a request, by its target ("/api/v0/cat?arg=..."), is held.
  using Holds = std::function<bool(const std::string& target)>;
  // Every cat; every cat of a range that begins at `offset` or later.
  static Holds cats();
  static Holds cats_from(std::uint64_t offset);
  // Every request to the API path `path` ("/api/v0/files/write").
  static Holds path(std::string path);

  // No request: every one is passed on.
  static Holds nothing();

  // How the answers to the requests that `paced` picks come back: `bytes`
  // at a time, one piece every `every`; after `silent_after` bytes (when
  // given) nothing more, while the connection stays open.
  struct Pace {
    Holds paced;
    std::size_t bytes = 0;
    std::chrono::milliseconds every{0};
    std::optional<std::size_t> silent_after;
  };

  HoldingNode(std::uint16_t node_port, Holds holds, std::optional<Pace> pace = std::nullopt);
  ~HoldingNode();
  HoldingNode(const HoldingNode&) = delete;
  HoldingNode& operator=(const HoldingNode&) = delete;

  // An IPFS handle whose API client talks to this node.
  zarnu_ipfs::Ipfs ipfs() const;

  // Waits until `count` requests have been held, or until the clients of
  // `count` held requests, or of answers that fell silent, have closed
  // their connections; false after a long failsafe.
  bool wait_until_holding(std::size_t count);
  bool wait_until_given_up(std::size_t count);
  std::size_t held();
  // When the last byte of the answer that fell silent last went out; none
  // while no answer has.
  std::optional<std::chrono::steady_clock::time_point> silent_since();

 private:
  struct State;
  // Adds `fd` to the sockets that a stop shuts down; once stopping, closes
  // it instead and answers false.
  bool track(int fd);
  void accept_all();
  void serve(int client);
  void hold(int client);
  void pass_on(int client, const std::string& head, const Pace* pace);

  std::uint16_t node_port_;
  Holds holds_;
  std::optional<Pace> pace_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::shared_ptr<State> state_;
  std::thread acceptor_;
};

}  // namespace zarnu_protocol::client::files::testing
