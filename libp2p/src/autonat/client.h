// The client side of AutoNAT v1: finds out whether others can reach us by
// asking servers to dial us back, and keeps a NAT status from their
// answers.
//
// A probe asks one server, picked at random among the servers added with
// `add_server` and, with `use_connected`, the peers we are connected to
// that serve AutoNAT (by identify), not over a relay, and (with
// `only_global_ips`) at a global IP address. A server asked within
// `throttle_server_period` is not asked again. The request lists our
// confirmed external addresses and our listen addresses as the server
// reaches them, without circuits, at most `max_addresses`.
//
// The answer: OK is an observation "public at the address the server
// reached", E_DIAL_ERROR one of "private"; any other status, no answer
// within `request_timeout`, a reset, or bytes that are no answer tell
// nothing. An observation that agrees with the status raises its
// confidence (up to `confidence_max`); a public one that does not, and any
// while the status is Unknown or its confidence 0, replaces the status; a
// private one against a confident public status lowers the confidence.
// So the first observation leaves Unknown.
//
// The first probe comes `boot_delay` after `create`; then one every
// `refresh_interval` once the confidence is full, every `retry_interval`
// until then.
//
// Events: every probe ends with one `ProbeFinished`, within
// `request_timeout` of its start, whatever happens; a change of status
// comes as `StatusChanged` just before the `ProbeFinished` of the probe
// that made it. A caller that waits for the status can thus stop at the
// end of a probe that changed nothing.
//
// Threading: lives on its swarm's executor; create and use it from there.
// Nothing throws. Dropping the client (or `close`) ends its probes.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "libp2p/src/autonat/messages.h"
#include "libp2p/src/swarm/event_queue.h"
#include "libp2p/src/swarm/swarm.h"

namespace libp2p::autonat {

struct ClientConfig {
  std::chrono::steady_clock::duration boot_delay = std::chrono::seconds(2);
  std::chrono::steady_clock::duration refresh_interval = std::chrono::hours(24);
  std::chrono::steady_clock::duration retry_interval = std::chrono::hours(24);
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration throttle_server_period = std::chrono::seconds(90);
  std::size_t confidence_max = 3;
  std::size_t max_addresses = 16;
  bool use_connected = true;
  bool only_global_ips = true;
};

enum class Reachability { Unknown, Public, Private };

struct NatStatus {
  Reachability reachability = Reachability::Unknown;
  // The address a server reached, for Public.
  std::optional<Multiaddr> address;
  friend bool operator==(const NatStatus&, const NatStatus&) = default;
};

// "Unknown", "Private", "Public(/ip4/1.2.3.4/tcp/4001)".
std::string debug_form(const NatStatus& status);

// How a probe ended.
enum class Outcome {
  Ok,           // the server reached us
  DialError,    // the server could not reach us
  Refused,      // the server answered with another status
  NoAnswer,     // no answer that counts: timeout, reset, garbage, no stream
  NoServer,     // nobody to ask
  NoAddresses,  // nothing to ask about
};
std::string_view outcome_name(Outcome outcome);

// What a server's reply says.
struct ProbeAnswer {
  Outcome outcome;
  // For Ok: the address the server reached.
  std::optional<Multiaddr> address;
  // The server's status and text, or what went wrong.
  std::string detail;
};
// The reply read from a server (or the error in its place), interpreted:
// Ok only for a DIAL_RESPONSE with status OK and an address that parses.
ProbeAnswer read_answer(const transport::IoResult<Message>& reply);

struct StatusChanged {
  NatStatus old_status;
  NatStatus new_status;
};
struct ProbeFinished {
  std::optional<PeerId> server;
  Outcome outcome;
  std::optional<Multiaddr> address;
  std::string detail;
  // The status and confidence after the probe.
  NatStatus status;
  std::size_t confidence;
};
using Event = std::variant<StatusChanged, ProbeFinished>;

// "StatusChanged { old: Unknown, new: Public(...) }" and so on.
std::string debug_form(const Event& event);

class Client final : public std::enable_shared_from_this<Client> {
 public:
  // Probes from `swarm` from now on.
  static std::shared_ptr<Client> create(std::shared_ptr<swarm::Swarm> swarm, ClientConfig config = {});
  Client(std::shared_ptr<swarm::Swarm> swarm, ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A server to ask, whatever its address; `address` (without /p2p/) goes
  // to the swarm's address book.
  void add_server(const PeerId& peer, const std::optional<Multiaddr>& address = std::nullopt);

  const NatStatus& status() const { return status_; }
  std::size_t confidence() const { return confidence_; }

  boost::asio::awaitable<Event> next_event() { return events_.next(); }
  std::optional<Event> poll_event() { return events_.poll(); }
  // Returns once an event may wait (event_queue.h), for a reader of several.
  boost::asio::awaitable<void> wait_event() { return events_.wait(); }
  // Rings `bell` on every event from now on, for a reader of several (event_queue.h).
  void set_event_bell(std::shared_ptr<libp2p::swarm::Bell> bell) { events_.set_bell(std::move(bell)); }

  // Ends the probes; no further events come.
  void close();

 private:
  struct Probe;

  static transport::Awaitable<void> run(std::weak_ptr<Client> weak, std::shared_ptr<boost::asio::steady_timer> timer);
  static transport::Awaitable<void> exchange(std::shared_ptr<swarm::Swarm> swarm, std::shared_ptr<Probe> probe,
                                             std::size_t max_addresses);
  std::optional<PeerId> pick_server();
  // Starts a probe, or finishes it at once when there is nobody to ask.
  std::shared_ptr<Probe> start_probe();
  // Takes the probe's answer into the status; emits the events; returns
  // the wait until the next probe.
  std::chrono::steady_clock::duration finish(const Probe& probe);

  std::shared_ptr<swarm::Swarm> swarm_;
  ClientConfig config_;
  std::vector<PeerId> servers_;
  std::unordered_map<PeerId, std::chrono::steady_clock::time_point> last_asked_;
  NatStatus status_;
  std::size_t confidence_ = 0;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  swarm::EventQueue<Event> events_;
  bool closed_ = false;
};

}  // namespace libp2p::autonat
