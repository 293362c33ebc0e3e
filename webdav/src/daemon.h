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
// that took a stop closes its listening socket at once (the stop answers
// once it has), lets every open connection finish the request it serves,
// and ends with the last of them. A stop before any start fails with
// E40000.
//
// The slot's lock is held only to copy or replace the sender, never across
// a wait; starts take turns among themselves.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "common/src/async_lock.h"
#include "common/src/event.h"
#include "common/src/result.h"
#include "webdav/src/error.h"
#include "webdav/src/http/server.h"
#include "webdav/src/lib.h"

namespace zarnu_webdav::daemon {

// A stop channel: a rendezvous for empty messages. A send waits until the
// receiver has taken its message, or until the channel closes; a send on a
// closed channel fails at once. The receiver takes one message only (a
// server stops once): a later send waits for the close. The channel closes
// when the receiver goes (the server has ended) or every sender has gone.
// Safe from any thread.
class StopChannel {
 public:
  explicit StopChannel(const boost::asio::any_io_executor& executor)
      : requested_(executor), taken_(executor), closed_(executor) {}

  // False when the channel had closed; otherwise true once the message
  // was taken or the channel closed.
  boost::asio::awaitable<bool> send();
  // Completes with the first message, or when the channel closes.
  boost::asio::awaitable<void> receive();
  void close();

 private:
  std::mutex lock_;
  bool sent_ = false;
  bool closed_flag_ = false;
  zarnu_common::Event requested_;
  zarnu_common::Event taken_;
  zarnu_common::Event closed_;
};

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
