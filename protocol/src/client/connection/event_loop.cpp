#include "protocol/src/client/connection/event_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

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

asio::awaitable<void> take_requests(p2p::Behaviour& node, RequestChannel& requests, Exchanges& exchanges,
                                    const libp2p::PeerId& keeper) {
  auto take = [&](RequestItem item) {
    const auto id = node.zarnu->send_request(keeper, std::move(item.request));
    exchanges.sent(id, std::move(item.reply));
  };
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, item] = co_await requests.async_receive(as_continuation(strand));
    if (ec) co_return;
    take(std::move(item));
    // Those that wait already are taken at once, without a wake-up each.
    while (requests.try_receive([&](boost::system::error_code error, RequestItem more) {
      if (!error) take(std::move(more));
    })) {
    }
    exchanges.flush();
  }
}

asio::awaitable<void> take_events(p2p::Behaviour& node, Exchanges& exchanges) {
  auto handle = [&](p2p::Event event) {
    if (auto* zarnu = std::get_if<p2p::event::Zarnu>(&event)) {
      exchanges.handle(std::move(zarnu->inner));
    } else {
      exchanges.note("Swarm - " + p2p::debug_form(event));
    }
  };
  for (;;) {
    handle(co_await node.next_event());
    // Those that wait already are handled at once, their lines written
    // together.
    while (auto more = node.poll_event()) handle(std::move(*more));
    exchanges.flush();
  }
}

}  // namespace

Exchanges::Exchanges(libp2p::PeerId local, libp2p::PeerId keeper)
    : keeper_(std::move(keeper)),
      answer_text_(exchange_text(keeper_, local)),
      sent_line_(line("Send request - " + exchange_text(local, keeper_))),
      received_line_(line("Response received - " + answer_text_)),
      local_short_(short_id(local)) {}

std::string Exchanges::towards_us(const libp2p::PeerId& peer) const {
  return peer == keeper_ ? answer_text_ : short_id(peer) + " -> " + local_short_;
}

Exchanges::~Exchanges() {
  flush();
  for (auto& [id, reply] : pending_) reply->refuse();
}

std::string Exchanges::line(std::string_view message) {
  return console::format_line(console::Tag::Client, message, false, console::colours_enabled());
}

void Exchanges::note(std::string_view message) { lines_ += line(message); }

void Exchanges::alarm(std::string_view message) {
  lines_ += console::format_line(console::Tag::Client, message, true, console::colours_enabled());
}

void Exchanges::flush() {
  if (!lines_.empty()) {
    console::write_raw(lines_);
    lines_.clear();
  }
  auto answers = std::move(answers_);
  answers_.clear();
  // A caller that stopped waiting leaves its answer unread, and it goes
  // with the slot.
  for (auto& [reply, response] : answers) reply->deliver(std::move(response));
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

asio::awaitable<void> run_event_loop(std::shared_ptr<p2p::Behaviour> node, std::shared_ptr<RequestChannel> requests,
                                     libp2p::PeerId keeper) {
  using namespace asio::experimental::awaitable_operators;
  {
    Exchanges exchanges(node->swarm()->local_peer(), keeper);
    co_await (take_requests(*node, *requests, exchanges, keeper) || take_events(*node, exchanges));
  }
  // Nobody holds the connection any more; should the loop end otherwise,
  // later senders are refused instead of waiting for it.
  requests->close();
  requests->cancel();
  close_node(*node);
}

}  // namespace zarnu_protocol::client::connection
