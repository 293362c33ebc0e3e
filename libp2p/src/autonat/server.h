// The server side of AutoNAT v1: a peer asks us whether it can be reached
// at its addresses, and we dial it back and say whether that worked.
//
// The rules keep us from being used to dial third parties and from
// probing anything but the asker's own reachability:
// - only the IP address that we observe on the asker's connection is
//   dialled: every address it lists gets that IP in place of its own (the
//   port is kept); addresses that are no TCP address, or name another
//   peer, are dropped, and at most `max_addresses` are dialled;
// - a request over a relayed connection is refused (E_DIAL_REFUSED), and
//   so is one from a non-global IP address unless `allow_private_dialback`
//   (for tests on one machine) is set;
// - a `peer.id` other than the asker's is E_BAD_REQUEST, as is anything
//   that is no DIAL request;
// - at most `max_requests_per_peer` requests of one peer and
//   `max_requests` in all are served in each `throttle_period`; the rest
//   are refused.
// The dial-back is a new connection from a port of its own, made by a
// dialler that never listens and has a throwaway identity, so neither our
// listening port nor an open connection can make a NAT look open. The
// asker's peer id is checked in the handshake. Its addresses are dialled
// at once; the first that works is answered with OK and that address, and
// when none works within `dial_timeout` the answer is E_DIAL_ERROR.
//
// Threading: lives on its swarm's executor; create and use it from there.
// Nothing throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libp2p/src/autonat/messages.h"
#include "libp2p/src/swarm/swarm.h"

namespace libp2p::autonat {

struct ServerConfig {
  bool allow_private_dialback = false;
  std::size_t max_addresses = 16;
  std::size_t max_requests_per_peer = 3;
  std::size_t max_requests = 30;
  std::chrono::steady_clock::duration throttle_period = std::chrono::seconds(1);
  std::chrono::steady_clock::duration dial_timeout = std::chrono::seconds(10);
  // For the request to arrive.
  std::chrono::steady_clock::duration message_timeout = std::chrono::seconds(10);
};

// Who asks, as its connection shows it.
struct Requester {
  PeerId peer;
  // The connection's remote address: the observed IP and port, or a
  // circuit address for a relayed connection.
  Multiaddr remote_address;
};

// Why a request is not dialled back: the status and text of the answer.
struct Refusal {
  ResponseStatus status;
  std::string text;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The addresses to dial back for `request` (without /p2p/), at most
// `config.max_addresses`, or the refusal. Throttling is not part of it.
Result<std::vector<Multiaddr>, Refusal> dial_back_addresses(const Message& request, const Requester& requester,
                                                            const ServerConfig& config);

class Server final : public std::enable_shared_from_this<Server> {
 public:
  // Serves AutoNAT on `swarm` from now on.
  static std::shared_ptr<Server> create(std::shared_ptr<swarm::Swarm> swarm, ServerConfig config = {});
  Server(std::shared_ptr<swarm::Swarm> swarm, ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const ServerConfig& config() const { return config_; }

 private:
  static transport::Awaitable<void> serve(std::weak_ptr<Server> weak, std::shared_ptr<transport::Connection> connection,
                                          std::shared_ptr<yamux::Stream> stream);
  transport::Awaitable<Message> answer(const Message& request, const Requester& requester);
  // Counts the request against the throttle; false when it is over.
  bool admit(const PeerId& peer);
  transport::Awaitable<Result<Multiaddr, std::string>> dial_back(const PeerId& peer,
                                                                 const std::vector<Multiaddr>& addresses);

  std::shared_ptr<swarm::Swarm> swarm_;
  ServerConfig config_;
  std::shared_ptr<transport::TcpTransport> dialer_;
  // The requests of the current throttle period, oldest first.
  std::deque<std::pair<std::chrono::steady_clock::time_point, PeerId>> recent_;
};

}  // namespace libp2p::autonat
