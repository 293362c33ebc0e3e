// The WebDAV server's control: webdav_daemon_start and webdav_daemon_stop.
//
// A start binds the listening socket first and answers only then: Success
// once the server listens ("Listening on 127.0.0.1:<port>" is printed
// after the bind), or E40002 with the bind error. It makes a new stop
// channel whose sender goes into the slot; a start while a server runs
// drops that server's sender, which stops it (it closes its listening
// socket and drains), and binds once the earlier socket is closed.
//
// The stop channel is a rendezvous: a stop's message waits until the
// server takes it, or until the channel closes (the server has ended);
// a stop on a channel that is already closed fails with E40001. A server
// that took a stop closes its listening socket at once, lets every open
// connection finish the request it serves, and ends with the last of
// them. A stop before any start fails with E40000.
//
// The slot's lock is held only to copy or replace the sender, never across
// a wait; starts take turns among themselves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "common/src/async_lock.h"
#include "common/src/result.h"
#include "webdav/src/error.h"
#include "webdav/src/http/server.h"
#include "webdav/src/lib.h"

namespace zarnu_webdav::daemon {

using StopChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The sending side of a stop channel. Copies share it; when the last copy
// goes, the channel closes, which a serving server takes as a stop.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopChannel> channel);
  // Sends one stop: E40001 when the channel has closed; otherwise waits
  // until the server has taken it or the channel closes.
  boost::asio::awaitable<zarnu_common::Status<Error>> send() const;

 private:
  struct Owner;
  std::shared_ptr<Owner> owner_;
};

struct StopSlot {
  struct Running {
    StopSender sender;
    // The server this sender stops; none after a failed bind.
    std::shared_ptr<server::Server> server;
  };
  std::shared_mutex lock;
  std::optional<Running> running;  // empty until the first start; never emptied
  zarnu_common::AsyncMutex starting;
};

boost::asio::awaitable<zarnu_common::Status<Error>> start(const Webdav& webdav);
boost::asio::awaitable<zarnu_common::Status<Error>> stop(const Webdav& webdav);

}  // namespace zarnu_webdav::daemon
