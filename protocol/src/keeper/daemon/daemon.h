// The keeper daemon: the network side of the keeper role. A start gives
// the keeper a fresh peer identity, listens on the keeper port, learns
// from the first TCP node of the IPFS bootstrap list (its AutoNAT server
// and, when the keeper cannot be reached directly, its circuit relay)
// how clients can reach it, publishes that in the keeper's identity
// record and runs the event loop, which answers every "/zarnu/0.1.0"
// request through the handler, one at a time in arrival order. A stop
// ends the loop, which closes the node.
//
// `start`, `stop` and `status` take turns on the process-wide `MUTEX`
// (first come, first served) and hold it for their whole run: a start
// holds it through its waits and the publication, so a stop or status
// asked meanwhile answers after it, with its outcome. The waits are
// coroutine waits on the node's strand: no thread blocks. Each is bounded:
// the NAT status within 35 s (E32105), a relay reservation within 30 s or
// at the relay's first refusal (E32106).
//
// Copies share the state (status and the running loop's stop sender),
// which sits behind a blocking lock held only to read or write it.
// Callable from any thread or executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "common/src/async_lock.h"
#include "common/src/event.h"
#include "protocol/src/keeper/daemon/error.h"
#include "protocol/src/keeper/handler/handler.h"

namespace zarnu_protocol::keeper::daemon {

enum class Status { Running = 0, Stopped = 1 };

// "Running" or "Stopped".
std::string_view status_text(Status status);

// The way to a running event loop. A stop asks the loop to end and waits
// until it has closed its node; the loop takes the stop at its next turn,
// after the request it may be handling. Copies share the channel.
class StopSender {
 public:
  struct Channel;
  explicit StopSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  // True once the loop took the stop and closed its node; false when the
  // loop had ended already.
  boost::asio::awaitable<bool> send() const;

 private:
  std::shared_ptr<Channel> channel_;
};

struct State {
  Status status = Status::Stopped;
  // The sender of the last successful start; empty until then.
  std::optional<StopSender> stop_sender;
};

// Serialises keeper_start, keeper_stop and keeper_status in the process,
// in their order of arrival. It guards no data.
inline zarnu_common::AsyncMutex MUTEX;

class Daemon {
 public:
  // Stopped, no stop sender; listens on `port` when started.
  Daemon(handler::Handler handler, std::uint16_t port);

  // Starts the keeper (see the top of this file). E32100 while it runs;
  // otherwise the first failing step's error, after which the node is
  // closed and the status stays Stopped.
  boost::asio::awaitable<Result<Unit>> start() const;
  // Stops the running keeper and answers once its loop has closed the
  // node. E32101 while stopped; E32104 when the loop is gone (the status
  // then becomes Stopped, so that a start works again).
  boost::asio::awaitable<Result<Unit>> stop() const;
  boost::asio::awaitable<Status> status() const;
  void set_status(Status status) const;

  const handler::Handler& handler() const { return handler_; }
  std::uint16_t port() const { return port_; }

 private:
  struct Locked {
    std::shared_mutex lock;
    State state;
  };

  boost::asio::awaitable<Result<Unit>> start_inner() const;
  boost::asio::awaitable<Result<Unit>> stop_inner() const;

  handler::Handler handler_;
  std::shared_ptr<Locked> state_;
  std::uint16_t port_;
};

}  // namespace zarnu_protocol::keeper::daemon
