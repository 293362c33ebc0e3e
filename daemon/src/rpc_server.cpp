#include "daemon/src/rpc_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <exception>
#include <list>

#include "common/src/async_lock.h"
#include "common/src/console.h"
#include "common/src/loopback.h"
#include "common/src/watchdog.h"

namespace zarnu::rpc {
namespace {

namespace asio = boost::asio;
namespace console = zarnu_common::console;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::beast::iequals;
using boost::system::error_code;
using zarnu_common::Watchdog;
using zarnu_common::loopback::local_authority;
using zarnu_common::loopback::local_origin;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// No Host (an HTTP/1.0 program) or a loopback one: a foreign name is a
// page that rebound its domain to our address.
bool host_allowed(const http::request<http::string_body>& request, std::uint16_t port) {
  const auto host = request.find(http::field::host);
  return host == request.end() || local_authority(host->value(), port);
}

// No Origin (a program, not a page) or one of our own; "null" is foreign.
bool origin_allowed(const http::request<http::string_body>& request, std::uint16_t port) {
  const auto origin = request.find(http::field::origin);
  if (origin == request.end()) return true;
  return local_origin(origin->value(), port);
}

enum class Peer { Closed, Sending, Quiet };

// Closed: the peer has closed its side (or the socket failed); Sending:
// bytes wait (a pipelined request); Quiet: nothing does.
Peer peer_state(tcp::socket& socket) {
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peer::Sending;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Peer::Quiet;
  return Peer::Closed;
}

bool json_content(const http::request<http::string_body>& request) {
  const auto type = request.find(http::field::content_type);
  if (type == request.end()) return false;
  std::string_view value = type->value();
  value = value.substr(0, value.find(';'));
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  return iequals(value, "application/json");
}

http::response<http::string_body> plain(http::status status, unsigned version, bool keep_alive, std::string text) {
  http::response<http::string_body> response{status, version};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.keep_alive(keep_alive);
  response.body() = std::move(text);
  response.prepare_payload();
  return response;
}

// The end of a spawned coroutine of the server, which nobody awaits: what
// it throws ends that coroutine alone and is told on the console, and the
// server goes on. A cancellation (a client that hung up) is no fault.
void report_end(std::string_view coroutine, std::exception_ptr error) {
  if (!error) return;
  std::string what;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;
    what = e.what();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "an exception of unknown type";
  }
  console::alarm(console::Tag::Daemon, std::string(coroutine) + " ended by an error: " + what);
}

}  // namespace

// The listening socket and what every connection shares: the settings, the
// service and the count of connections. The server handle and every
// coroutine that serves a connection keep it alive.
struct RpcServer::Listener {
  explicit Listener(const asio::any_io_executor& executor) : acceptor(executor), acceptor6(executor) {}

  // 127.0.0.1, and [::1] where the machine has it.
  tcp::acceptor acceptor;
  tcp::acceptor acceptor6;
  zarnu_common::loopback::RefusalLines refusals;
  ServerSettings settings;
  std::shared_ptr<RpcService> service;
  std::atomic<std::size_t> connections{0};
  std::uint16_t port = 0;

  // Counts a connection for the limit while it lives.
  struct Slot {
    explicit Slot(std::shared_ptr<Listener> l) : listener(std::move(l)) {}
    ~Slot() { --listener->connections; }
    std::shared_ptr<Listener> listener;
    // Cancels the connection's coroutine, and so the call it awaits, when
    // the client hangs up. Used on the connection's strand only.
    asio::cancellation_signal hang_up;
    // A hang-up watch is armed; a call is running.
    bool waiting = false;
    bool in_call = false;
  };

  static asio::awaitable<void> accept_loop(std::shared_ptr<Listener> self, tcp::acceptor& acceptor) {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors and the like: pause instead of spinning.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(kTuple);
        continue;
      }
      // Commands act with the user's rights: another account's program is
      // answered 403 before a byte of its request is read.
      if (auto refused = zarnu_common::loopback::refuse_other_users(socket.native_handle(), "JSON-RPC")) {
        if (auto line = self->refusals.shown(std::move(*refused))) console::alarm(console::Tag::Daemon, *line);
        continue;  // the socket closes here
      }
      if (self->connections.load() >= self->settings.max_connections) {
        error_code ignored;
        socket.close(ignored);
        continue;
      }
      ++self->connections;
      auto executor = socket.get_executor();
      auto slot = std::make_shared<Slot>(self);
      auto& hang_up = slot->hang_up;
      // The handler keeps the slot, and with it the signal, alive until the
      // coroutine is completely done with it.
      asio::co_spawn(executor, serve_http(slot, std::move(socket)),
                     asio::bind_cancellation_slot(hang_up.slot(), [slot](std::exception_ptr error) {
                       report_end("JSON-RPC connection", error);
                     }));
    }
  }

  // While a call runs, a client that hangs up cancels it. The wait stays
  // armed from one call to the next instead of being cancelled after each:
  // a cancelled wait completes on whichever worker thread is idle, and
  // waking one for every call cost a third of the server's throughput. The
  // socket is touched only during a call, while it surely lives.
  static void watch_for_hang_up(const std::shared_ptr<Slot>& slot, tcp::socket& socket) {
    slot->in_call = true;
    if (!slot->waiting) arm_hang_up_watch(slot, socket);
  }

  static void arm_hang_up_watch(const std::shared_ptr<Slot>& slot, tcp::socket& socket) {
    slot->waiting = true;
    socket.async_wait(tcp::socket::wait_read, [slot, &socket](error_code ec) {
      slot->waiting = false;
      if (ec == asio::error::operation_aborted || !slot->in_call) return;
      switch (ec ? Peer::Closed : peer_state(socket)) {
        case Peer::Closed: slot->hang_up.emit(asio::cancellation_type::terminal); break;
        case Peer::Quiet:
          // Woken by the request that the call now runs, read meanwhile.
          arm_hang_up_watch(slot, socket);
          break;
        case Peer::Sending:
          // A pipelined request: a wait would return at once, again and
          // again, until the call ends and the request is read.
          break;
      }
    });
  }

  static asio::awaitable<void> serve_http(std::shared_ptr<Slot> slot, tcp::socket socket) {
    Listener& self = *slot->listener;
    beast::tcp_stream stream(std::move(socket));
    auto watchdog = std::make_shared<Watchdog>(stream, self.settings.request_timeout);
    asio::co_spawn(stream.get_executor(), Watchdog::watch(watchdog),
                   [](std::exception_ptr error) { report_end("JSON-RPC connection watchdog", error); });
    struct FinishWatch {
      ~FinishWatch() { dog->finish(); }
      std::shared_ptr<Watchdog> dog;
    } finish_watch{watchdog};
    beast::flat_buffer buffer;
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(self.settings.max_body);
      watchdog->start();
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      watchdog->stop();
      if (ec == http::error::body_limit) {
        co_await http::async_write(
            stream, plain(http::status::payload_too_large, 11, false, "Request body too large\n"), kTuple);
        break;
      }
      if (ec == http::error::header_limit) {
        co_await http::async_write(
            stream, plain(http::status::request_header_fields_too_large, 11, false, "Request header too large\n"),
            kTuple);
        break;
      }
      if (ec) break;
      auto request = parser.release();
      const unsigned version = request.version();
      const bool keep_alive = request.keep_alive();

      std::optional<http::response<http::string_body>> refusal;
      if (!zarnu_common::loopback::host_count_allowed(version, request.count(http::field::host))) {
        refusal = plain(http::status::bad_request, version, false, "Host missing or repeated\n");
      } else if (!host_allowed(request, self.port)) {
        refusal = plain(http::status::forbidden, version, keep_alive, "Host not allowed\n");
      } else if (!origin_allowed(request, self.port)) {
        refusal = plain(http::status::forbidden, version, keep_alive, "Origin not allowed\n");
      } else if (websocket::is_upgrade(request)) {
        // The WebSocket has its own timeouts and pings.
        watchdog->finish();
        co_await serve_websocket(slot, std::move(stream), std::move(request));
        co_return;
      } else if (request.method() != http::verb::post) {
        refusal = plain(http::status::method_not_allowed, version, keep_alive, "Only POST is served\n");
        refusal->set(http::field::allow, "POST");
      } else if (!json_content(request)) {
        refusal =
            plain(http::status::unsupported_media_type, version, keep_alive, "Content-Type must be application/json\n");
      }
      if (refusal) {
        watchdog->start();
        auto [wec, wn] = co_await http::async_write(stream, *refusal, kTuple);
        watchdog->stop();
        if (wec || !refusal->keep_alive()) break;
        continue;
      }

      // A command may run for long: no deadline while it does, but a
      // client that hangs up abandons its call.
      watch_for_hang_up(slot, stream.socket());
      std::optional<std::string> answer;
      {
        // However the call ends (a cancelled one throws), the watch no
        // longer looks at a socket that may be gone soon.
        struct CallEnds {
          ~CallEnds() { slot.in_call = false; }
          Slot& slot;
        } call_ends{*slot};
        answer = co_await self.service->handle(std::move(request.body()));
      }
      http::response<http::string_body> response;
      response.version(version);
      response.keep_alive(keep_alive);
      if (answer) {
        response.result(http::status::ok);
        response.set(http::field::content_type, "application/json; charset=utf-8");
        response.body() = std::move(*answer);
      } else {
        response.result(http::status::no_content);
      }
      response.prepare_payload();
      watchdog->start();
      auto [wec, wn] = co_await http::async_write(stream, response, kTuple);
      watchdog->stop();
      if (wec || !keep_alive) break;
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  using WebSocket = websocket::stream<beast::tcp_stream>;

  // One connection's answers. Touched on the connection's strand only.
  struct Writer {
    explicit Writer(std::shared_ptr<WebSocket> w) : ws(std::move(w)) {}
    std::shared_ptr<WebSocket> ws;
    zarnu_common::AsyncMutex lock;
    // The client is gone or a write failed: later answers are dropped.
    bool closed = false;
  };

  static asio::awaitable<void> serve_websocket(std::shared_ptr<Slot> slot, beast::tcp_stream stream,
                                               http::request<http::string_body> request) {
    Listener& self = *slot->listener;
    auto executor = stream.get_executor();
    auto ws = std::make_shared<WebSocket>(std::move(stream));
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = self.settings.request_timeout;
    // Beast pings after half the idle time without traffic, and closes the
    // connection when the other half passes without an answer.
    timeout.idle_timeout = 2 * self.settings.ping_interval;
    timeout.keep_alive_pings = true;
    ws->set_option(timeout);
    ws->read_message_max(self.settings.max_body);
    auto [aec] = co_await ws->async_accept(request, kTuple);
    if (aec) co_return;

    // Calls on one connection run at the same time; their answers leave
    // one at a time, in the order they finish. A lock rather than a queue
    // and a writer coroutine: a free lock is taken at once, where a queue
    // costs two hand-overs between threads for every answer.
    ws->text(true);
    auto writer = std::make_shared<Writer>(ws);
    // The calls still running, to cancel when the client goes. Touched on
    // the connection's strand only.
    auto running = std::make_shared<std::list<asio::cancellation_signal>>();
    // Rings when a call ends (its cancel wakes the wait; no wait, no wake).
    auto call_ended = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    beast::flat_buffer buffer;
    while (true) {
      if (!co_await room_for_a_call(*ws, *running, *call_ended, self.settings.calls_per_connection)) break;
      auto [ec, n] = co_await ws->async_read(buffer, kTuple);
      if (ec) break;
      std::string message = beast::buffers_to_string(buffer.data());
      buffer.consume(n);
      auto signal = running->emplace(running->end());
      asio::co_spawn(executor, answer_message(self.service, writer, std::move(message)),
                     asio::bind_cancellation_slot(signal->slot(),
                                                  [executor, running, signal, call_ended](std::exception_ptr error) {
                                                    report_end("JSON-RPC call", error);
                                                    // Not inside the completion: the spawn may still
                                                    // reach the slot until it has returned.
                                                    asio::post(executor, [running, signal, call_ended] {
                                                      running->erase(signal);
                                                      call_ended->cancel();
                                                    });
                                                  }));
    }
    writer->closed = true;
    for (auto& signal : *running) signal.emit(asio::cancellation_type::terminal);
  }

  // Waits until fewer than `bound` calls run. The connection is not read
  // meanwhile, but a client that goes is still noticed (false), so that
  // its calls are cancelled: what it sent before it went may lie unread
  // before the end of its stream, which only a hang-up poll then sees.
  static asio::awaitable<bool> room_for_a_call(WebSocket& ws, const std::list<asio::cancellation_signal>& running,
                                               asio::steady_timer& call_ended, std::size_t bound) {
    using namespace asio::experimental::awaitable_operators;
    auto& socket = beast::get_lowest_layer(ws).socket();
    asio::steady_timer look_again(socket.get_executor());
    while (running.size() >= bound) {
      pollfd watched{socket.native_handle(), POLLRDHUP, 0};
      if (::poll(&watched, 1, 0) != 0) co_return false;
      look_again.expires_after(std::chrono::milliseconds(250));
      co_await (call_ended.async_wait(kTuple) || look_again.async_wait(kTuple));
    }
    co_return true;
  }

  static asio::awaitable<void> answer_message(std::shared_ptr<RpcService> service, std::shared_ptr<Writer> writer,
                                              std::string message) {
    auto answer = co_await service->handle(std::move(message));
    if (!answer || writer->closed) co_return;
    auto guard = co_await writer->lock.lock();
    if (writer->closed) co_return;
    auto [ec, n] = co_await writer->ws->async_write(asio::buffer(*answer), kTuple);
    if (ec) writer->closed = true;
  }
};

zarnu_common::Result<std::unique_ptr<RpcServer>, std::string> RpcServer::bind(asio::any_io_executor executor,
                                                                              std::uint16_t port,
                                                                              ServerSettings settings) {
  auto listener = std::make_shared<Listener>(executor);
  listener->settings = settings;
  auto listening = zarnu_common::loopback::listen(listener->acceptor, listener->acceptor6, port,
                                                  asio::socket_base::max_listen_connections);
  if (!listening) return zarnu_common::Err(std::move(listening.error()));
  listener->port = listener->acceptor.local_endpoint().port();
  return std::make_unique<RpcServer>(std::move(listener));
}

RpcServer::~RpcServer() {
  if (listener_) {
    error_code ignored;
    listener_->acceptor.close(ignored);
    listener_->acceptor6.close(ignored);
  }
}

void RpcServer::start(std::shared_ptr<RpcService> service) {
  listener_->service = std::move(service);
  for (auto* acceptor : {&listener_->acceptor, &listener_->acceptor6}) {
    if (!acceptor->is_open()) continue;
    asio::co_spawn(acceptor->get_executor(), Listener::accept_loop(listener_, *acceptor),
                   [](std::exception_ptr error) { report_end("JSON-RPC listener", error); });
  }
}

std::uint16_t RpcServer::local_port() const {
  error_code ec;
  return listener_->acceptor.local_endpoint(ec).port();
}

}  // namespace zarnu::rpc
