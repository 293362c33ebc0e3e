#include "webdav/src/daemon.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "common/src/console.h"

namespace zarnu_webdav::daemon {
namespace {

namespace asio = boost::asio;
namespace console = zarnu_common::console;
using zarnu_common::Err;
using zarnu_common::Unit;

// The server task: serves until a stop arrives or every sender is gone,
// then drains, and drops the receiver (closing the channel) at its end.
asio::awaitable<void> serve(std::shared_ptr<server::Server> server, std::shared_ptr<StopChannel> receiver) {
  server->start();
  co_await receiver->receive();
  server->shut_down();
  co_await server->finished();
  receiver->close();
}

}  // namespace

asio::awaitable<bool> StopChannel::send() {
  bool first = false;
  bool closed = false;
  {
    std::lock_guard guard(lock_);
    closed = closed_flag_;
    first = !sent_;
    sent_ = true;
  }
  if (closed) co_return false;
  if (first) {
    requested_.set();
    co_await taken_.wait();
  } else {
    co_await closed_.wait();
  }
  co_return true;
}

asio::awaitable<void> StopChannel::receive() {
  co_await requested_.wait();
  taken_.set();
}

void StopChannel::close() {
  {
    std::lock_guard guard(lock_);
    closed_flag_ = true;
  }
  requested_.set();
  taken_.set();
  closed_.set();
}

struct StopSender::Owner {
  explicit Owner(std::shared_ptr<StopChannel> c) : channel(std::move(c)) {}
  ~Owner() { channel->close(); }
  std::shared_ptr<StopChannel> channel;
};

StopSender::StopSender(std::shared_ptr<StopChannel> channel) : owner_(std::make_shared<Owner>(std::move(channel))) {}

asio::awaitable<zarnu_common::Status<Error>> StopSender::send() const {
  // Taken by the server, or the channel closed meanwhile: either way the
  // server has been told or has ended.
  const bool sent = co_await owner_->channel->send();
  if (!sent) co_return Err(Error::send());
  co_return Unit{};
}

asio::awaitable<zarnu_common::Status<Error>> start(const Webdav& webdav) {
  StopSlot& slot = *webdav.stop_sender();
  auto starting = co_await slot.starting.lock();
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<StopChannel>(executor);
  std::shared_ptr<server::Server> previous;
  {
    std::unique_lock guard(slot.lock);
    if (slot.running) previous = slot.running->server;
    // The earlier sender goes: its server stops accepting and drains.
    slot.running.emplace(StopSlot::Running{StopSender(channel), nullptr});
  }
  // Its listening socket is closed at once; the new one binds after it.
  if (previous) co_await previous->listener_closed();
  previous.reset();
  auto bound = server::Server::bind(executor, webdav.port(), webdav.dav_handler(), webdav.settings());
  if (!bound) {
    // No server will take a stop: the channel closes, as after its end.
    channel->close();
    co_return Err(Error::bind(std::move(bound.error())));
  }
  {
    std::unique_lock guard(slot.lock);
    slot.running->server = *bound;
  }
  console::log(console::Tag::Webdav, "Listening on 127.0.0.1:" + std::to_string(webdav.port()));
  asio::co_spawn(executor, serve(std::move(*bound), std::move(channel)), asio::detached);
  co_return Unit{};
}

asio::awaitable<zarnu_common::Status<Error>> stop(const Webdav& webdav) {
  StopSlot& slot = *webdav.stop_sender();
  std::optional<StopSender> sender;
  std::shared_ptr<server::Server> server;
  {
    std::unique_lock guard(slot.lock);
    if (slot.running) {
      sender = slot.running->sender;
      server = slot.running->server;
    }
  }
  if (!sender) co_return Err(Error::not_running());
  auto sent = co_await sender->send();
  if (!sent) co_return sent;
  // The server took the stop and closes its listening socket at once: the
  // answer waits for that, so that no connection is accepted after it.
  if (server) co_await server->listener_closed();
  co_return Unit{};
}

}  // namespace zarnu_webdav::daemon
