#include "webdav/src/http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "common/src/console.h"
#include "common/src/event.h"
#include "common/src/loopback.h"
#include "webdav/src/http/connection.h"

namespace zarnu_webdav::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using zarnu_common::Event;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kBacklog = 128;
}  // namespace

struct Server::Shared {
  Shared(const asio::any_io_executor& executor, std::shared_ptr<const dav::Handler> h, Settings s)
      : strand(asio::make_strand(executor)),
        acceptor(strand),
        acceptor6(strand),
        handler(std::move(h)),
        settings(s),
        listener_closed(executor),
        finished(executor) {}

  asio::strand<asio::any_io_executor> strand;
  // 127.0.0.1, and [::1] where the machine has it; on `strand`.
  tcp::acceptor acceptor;
  tcp::acceptor acceptor6;
  zarnu_common::loopback::RefusalLines refusals;
  std::shared_ptr<const dav::Handler> handler;
  Settings settings;
  Event listener_closed;
  Event finished;

  std::mutex lock;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
  std::uint64_t next_id = 0;
  bool shutting_down = false;

  static asio::awaitable<void> accept_loop(std::shared_ptr<Shared> self, tcp::acceptor& acceptor) {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(self->strand.get_inner_executor()), kTuple);
      if (!acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: pause instead of spinning.
        asio::steady_timer pause(self->strand, std::chrono::milliseconds(100));
        co_await pause.async_wait(kTuple);
        continue;
      }
      // The tree is the user's: another account's program is answered 403
      // before a byte of its request is read (HTTP/1.1 or HTTP/2 alike).
      if (auto refused = zarnu_common::loopback::refuse_other_users(socket.native_handle(), "WebDAV")) {
        if (auto line = self->refusals.shown(std::move(*refused))) {
          zarnu_common::console::alarm(zarnu_common::console::Tag::Webdav, *line);
        }
        continue;  // the socket closes here
      }
      auto connection = std::make_shared<Connection>(std::move(socket));
      std::uint64_t id = 0;
      {
        std::lock_guard guard(self->lock);
        if (self->shutting_down || self->connections.size() >= self->settings.max_connections) continue;
        id = self->next_id++;
        self->connections.emplace(id, connection);
      }
      auto executor = connection->stream.get_executor();
      asio::co_spawn(executor, serve_connection(connection, self->handler, self->settings),
                     [self, id](std::exception_ptr) { self->forget(id); });
    }
  }

  void forget(std::uint64_t id) {
    std::lock_guard guard(lock);
    connections.erase(id);
    if (shutting_down && connections.empty()) finished.set();
  }
};

zarnu_common::Result<std::shared_ptr<Server>, std::string> Server::bind(asio::any_io_executor executor,
                                                                        std::uint16_t port,
                                                                        std::shared_ptr<const dav::Handler> handler,
                                                                        Settings settings) {
  auto shared = std::make_shared<Shared>(executor, std::move(handler), settings);
  auto listening = zarnu_common::loopback::listen(shared->acceptor, shared->acceptor6, port, kBacklog);
  if (!listening) return zarnu_common::Err(std::move(listening.error()));
  return std::make_shared<Server>(std::move(shared));
}

Server::~Server() { shut_down(); }

void Server::start() {
  for (auto* acceptor : {&shared_->acceptor, &shared_->acceptor6}) {
    if (acceptor->is_open()) asio::co_spawn(shared_->strand, Shared::accept_loop(shared_, *acceptor), asio::detached);
  }
}

void Server::shut_down() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard guard(shared_->lock);
    if (shared_->shutting_down) return;
    shared_->shutting_down = true;
    for (auto& [id, weak] : shared_->connections) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
    if (shared_->connections.empty()) shared_->finished.set();
  }
  asio::post(shared_->strand, [shared = shared_] {
    error_code ignored;
    shared->acceptor.close(ignored);
    shared->acceptor6.close(ignored);
    shared->listener_closed.set();
  });
  for (auto& connection : open) {
    asio::post(connection->stream.get_executor(), [connection] { connection->close_gracefully(); });
  }
}

asio::awaitable<void> Server::listener_closed() { co_await shared_->listener_closed.wait_through(); }

asio::awaitable<void> Server::finished() { co_await shared_->finished.wait(); }

}  // namespace zarnu_webdav::server
