#include "protocol/src/keeper/daemon/daemon.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <utility>

#include "common/src/console.h"
#include "protocol/src/keeper/daemon/event_loop.h"
#include "protocol/src/keeper/daemon/node.h"
#include "protocol/src/keeper/daemon/start.h"

namespace zarnu_protocol::keeper::daemon {

namespace asio = boost::asio;
namespace console = zarnu_common::console;

std::string_view status_text(Status status) { return status == Status::Running ? "Running" : "Stopped"; }

namespace {

// The node's part of a start, on the node's strand: from building the
// node to the running loop. A failure closes the node, so that its
// listener is gone before the next start binds the port.
asio::awaitable<std::optional<Result<StopSender>>> bring_up(handler::Handler handler, std::uint16_t port,
                                                            libp2p::Ed25519PrivateKey key, libp2p::Multiaddr relay) {
  auto strand = co_await asio::this_coro::executor;
  auto made = Node::create(strand, key, keeper_node_settings());
  if (!made) co_return Result<StopSender>(Err(Error(made.error())));
  std::shared_ptr<Node> node = std::move(*made);
  struct CloseUnlessRunning {
    std::shared_ptr<Node>& node;
    ~CloseUnlessRunning() {
      if (node) node->close();
    }
  } close_unless_running{node};

  const StartWaits waits;
  auto listening = co_await listen_on(*node, port, waits);
  if (!listening) co_return Result<StopSender>(Err(std::move(listening).error()));
  auto nat = co_await get_nat_status(*node, relay, waits);
  if (!nat) co_return Result<StopSender>(Err(std::move(nat).error()));

  const libp2p::PeerId peer = node->peer();
  handler::Result<Unit> published = Unit{};
  if (nat->reachability == libp2p::autonat::Reachability::Public && nat->address) {
    auto publishing = handler.publish_identity(peer, *nat->address, false);
    published = co_await std::move(publishing);
  } else {
    auto reserved = co_await relay_reservation(*node, relay, waits);
    if (!reserved) co_return Result<StopSender>(Err(std::move(reserved).error()));
    auto publishing = handler.publish_identity(peer, relay, true);
    published = co_await std::move(publishing);
  }
  if (!published) co_return Result<StopSender>(Err(Error(published.error())));

  auto sender = spawn_event_loop(std::move(node), std::move(handler));
  co_return Result<StopSender>(std::move(sender));
}

}  // namespace

Daemon::Daemon(handler::Handler handler, std::uint16_t port)
    : handler_(std::move(handler)), state_(std::make_shared<Locked>()), port_(port) {}

void Daemon::set_status(Status status) const {
  std::unique_lock guard(state_->lock);
  state_->state.status = status;
}

asio::awaitable<Status> Daemon::status() const {
  auto turn = co_await MUTEX.lock();
  std::shared_lock guard(state_->lock);
  co_return state_->state.status;
}

asio::awaitable<Result<Unit>> Daemon::start() const {
  auto turn = co_await MUTEX.lock();
  {
    std::shared_lock guard(state_->lock);
    if (state_->state.status == Status::Running) co_return Err(Error::already_running());
  }
  auto started = co_await start_inner();
  if (!started) co_return started;
  set_status(Status::Running);
  co_return Unit{};
}

asio::awaitable<Result<Unit>> Daemon::stop() const {
  auto turn = co_await MUTEX.lock();
  {
    std::shared_lock guard(state_->lock);
    if (state_->state.status == Status::Stopped) co_return Err(Error::not_running());
  }
  auto stopped = co_await stop_inner();
  // Also when the loop was gone: nothing runs any more, and a start must
  // be able to follow.
  set_status(Status::Stopped);
  co_return stopped;
}

asio::awaitable<Result<Unit>> Daemon::start_inner() const {
  // Only whether the IPFS node's API is there matters: the publication at
  // the end needs it, and nothing is begun without it.
  if (auto api = handler_.ipfs().peer(); !api) co_return Err(Error(handler::Error(api.error())));

  auto key = libp2p::Ed25519PrivateKey::generate();
  const auto peer = libp2p::PeerId::from_public_key(key.public_key());
  console::log(console::Tag::Keeper, "Local - peer_id: " + peer.to_base58());

  auto relay = get_tcp_bootstrap();
  if (!relay) co_return Err(std::move(relay).error());
  console::log(console::Tag::Keeper, "Relay - addr: " + relay->to_string());

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto bringing_up =
      asio::co_spawn(strand, bring_up(handler_, port_, std::move(key), std::move(*relay)), asio::use_awaitable);
  // Optional only because co_spawn needs a default value; what the node's
  // part throws comes back as that exception.
  auto brought_up = co_await std::move(bringing_up);
  auto& outcome = brought_up.value();
  if (!outcome) co_return Err(std::move(outcome).error());
  {
    std::unique_lock guard(state_->lock);
    // The sender of an earlier run goes.
    state_->state.stop_sender = std::move(*outcome);
  }
  co_return Unit{};
}

asio::awaitable<Result<Unit>> Daemon::stop_inner() const {
  std::optional<StopSender> sender;
  {
    std::shared_lock guard(state_->lock);
    sender = state_->state.stop_sender;
  }
  if (!sender) co_return Err(Error::send());
  auto sending = sender->send();
  const bool sent = co_await std::move(sending);
  if (!sent) co_return Err(Error::send());
  co_return Unit{};
}

}  // namespace zarnu_protocol::keeper::daemon
