#include "protocol/src/client/connection/event_loop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "common/src/console.h"
#include "protocol/src/client/connection/lines.h"

namespace zarnu_protocol::client::connection {

namespace asio = boost::asio;
namespace console = zarnu_common::console;

namespace {

p2p::Response error_response(const std::string& desc) {
  p2p::Response response;
  response.mutable_error()->set_desc(desc);
  return response;
}

}  // namespace

Exchanges::Exchanges(libp2p::PeerId local, libp2p::PeerId keeper)
    : keeper_(std::move(keeper)),
      answer_text_(exchange_text(keeper_, local)),
      sent_line_(line_text("Send request - " + exchange_text(local, keeper_), false)),
      received_line_(line_text("Response received - " + answer_text_, false)),
      local_short_(short_id(local)) {}

std::string Exchanges::towards_us(const libp2p::PeerId& peer) const {
  return peer == keeper_ ? answer_text_ : short_id(peer) + " -> " + local_short_;
}

Exchanges::~Exchanges() {
  flush();
  for (auto& [id, reply] : pending_) reply->refuse();
}

void Exchanges::note(std::string_view message) { lines_ += line_text(message, false); }

void Exchanges::alarm(std::string_view message) { lines_ += line_text(message, true); }

void Exchanges::flush() {
  if (!lines_.empty()) {
    console::write_raw(lines_);
    lines_.clear();
  }
  auto answers = std::move(answers_);
  answers_.clear();
  // A caller that stopped waiting leaves its answer unread, and it goes
  // with the slot.
  Resumptions batch;
  for (auto& [reply, response] : answers) reply->deliver(std::move(response), batch);
}

void Exchanges::sent(p2p::RequestId id, std::shared_ptr<Reply> reply) {
  lines_ += sent_line_;
  pending_[id] = std::move(reply);
}

void Exchanges::handle(p2p::RequestResponseEvent event) {
  if (auto* received = std::get_if<p2p::ResponseReceived>(&event)) {
    answered(received->peer, received->id, std::move(received->response));
  } else if (auto* failure = std::get_if<p2p::OutboundFailure>(&event)) {
    failed(failure->peer, failure->id, failure->text);
  } else {
    // A request from a peer goes unanswered: its channel goes with the event.
    note("Protocol - " + p2p::debug_form(event));
  }
}

void Exchanges::answered(const libp2p::PeerId& peer, p2p::RequestId id, p2p::Response response) {
  if (peer == keeper_) {
    lines_ += received_line_;
  } else {
    note("Response received - " + towards_us(peer));
  }
  if (!pending_.contains(id)) {
    alarm("Unexpected request id");
    return;
  }
  if (response.content_case() == p2p::Response::CONTENT_NOT_SET) {
    alarm("Unexpected response - " + towards_us(peer));
    // The caller still gets an answer: the one it gives a reply of the
    // wrong kind.
    response = error_response(kUnexpectedResponse);
  }
  deliver(id, std::move(response));
}

void Exchanges::failed(const libp2p::PeerId& peer, p2p::RequestId id, const std::string& text) {
  alarm("Response failure - " + towards_us(peer));
  if (!pending_.contains(id)) {
    alarm("Unexpected request id");
    return;
  }
  deliver(id, error_response(text));
}

void Exchanges::deliver(p2p::RequestId id, p2p::Response response) {
  auto reply = pending_.extract(id);
  answers_.emplace_back(std::move(reply.mapped()), std::move(response));
}

void close_node(p2p::Behaviour& node) {
  node.close();
  node.swarm()->close();
}

EventLoop::EventLoop(asio::any_io_executor strand, std::shared_ptr<p2p::Behaviour> node, libp2p::PeerId keeper)
    : strand_(std::move(strand)),
      node_(std::move(node)),
      keeper_(std::move(keeper)),
      exchanges_(std::in_place, node_->swarm()->local_peer(), keeper_),
      end_notifier_(strand_) {}

std::shared_ptr<EventLoop> EventLoop::start(asio::any_io_executor strand, std::shared_ptr<p2p::Behaviour> node,
                                            libp2p::PeerId keeper) {
  auto loop = std::make_shared<EventLoop>(strand, std::move(node), std::move(keeper));
  asio::co_spawn(strand, run(loop), asio::detached);
  return loop;
}

void EventLoop::send(p2p::Request request, std::shared_ptr<Reply> reply) {
  // Deferred: the caller waits for its answer next, so its thread is free
  // for the strand then, and no other thread is woken for it.
  asio::defer(strand_, [self = shared_from_this(), request = std::move(request), reply = std::move(reply)]() mutable {
    self->take(std::move(request), std::move(reply));
  });
}

void EventLoop::end() {
  asio::post(strand_, [self = shared_from_this()] {
    self->ended_ = true;
    self->end_notifier_.notify();
  });
}

void EventLoop::take(p2p::Request request, std::shared_ptr<Reply> reply) {
  if (!exchanges_) {
    reply->refuse();
    return;
  }
  exchanges_->sent(node_->zarnu->send_request(keeper_, std::move(request)), std::move(reply));
  // Requests posted meanwhile print with this one.
  if (flush_due_) return;
  flush_due_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->flush_due_ = false;
    if (self->exchanges_) self->exchanges_->flush();
  });
}

asio::awaitable<void> EventLoop::until_ended() {
  while (!ended_) co_await end_notifier_.wait();
}

asio::awaitable<void> EventLoop::take_events() {
  auto handle = [&](p2p::Event event) {
    if (auto* zarnu = std::get_if<p2p::event::Zarnu>(&event)) {
      exchanges_->handle(std::move(zarnu->inner));
    } else {
      exchanges_->note("Swarm - " + p2p::debug_form(event));
    }
  };
  for (;;) {
    handle(co_await node_->next_event());
    // Those that wait already are handled at once, their lines written
    // together.
    while (auto more = node_->poll_event()) handle(std::move(*more));
    exchanges_->flush();
  }
}

asio::awaitable<void> EventLoop::run(std::shared_ptr<EventLoop> self) {
  using namespace asio::experimental::awaitable_operators;
  co_await (self->until_ended() || self->take_events());
  // Nobody holds the connection any more. Should the loop end otherwise,
  // later requests are refused instead of waiting for it.
  self->ended_ = true;
  self->exchanges_.reset();
  close_node(*self->node_);
}

}  // namespace zarnu_protocol::client::connection
