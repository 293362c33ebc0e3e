// The event loop of an opened keeper connection: the only user of the
// connection's node once `open` is over. It hands each request to the
// node's request-response part, addressed to the keeper; matches answers
// and failures to the waiting callers by request id; and prints every
// other event of the node.
//
// Lines (Client): "Send request - ", "Response received - ", "Protocol - ",
// "Swarm - "; alarms: "Response failure - ", "Unexpected response - ",
// "Unexpected request id". Every request taken gets exactly one answer in
// its reply slot: the keeper's `Response`; an `Error` whose `desc` is
// the layer's failure text; or, for a response without a kind we know, an
// `Error` with the client's unexpected-response text. Answers never wait
// for their caller.
//
// The lines of what the loop handles at one turn (the events that were
// waiting, or the requests taken before its flush) go out in one write,
// and only then do their callers get their answers: a line never follows
// what its caller does with the answer. On this kind of machine a system
// call costs as much as the rest of a round trip's work in the loop.
//
// The loop keeps no handle of its own: it ends when the last
// `RequestSender` is gone (the last handle to the connection, and every
// caller that still waited), and then closes the node. Requests still
// pending then are refused in their slots, and so would be any that came
// later.
//
// Threading: runs on the node's strand; `Exchanges` lives there too.
// Requests come from any thread, each posted onto the strand: the caller
// goes on to wait for its answer at once, and no channel stands between.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libp2p/src/transport/notifier.h"
#include "protocol/src/client/connection/reply.h"
#include "protocol/src/p2p/behaviour.h"

namespace zarnu_protocol::client::connection {

// What a caller gets for a response that carries no kind we know.
inline constexpr const char* kUnexpectedResponse = "[E30006] unexpected keeper response";

// The requests in flight, by request id, with their lines. What `sent`,
// `handle` and `note` print, and the answers `handle` finds, wait for
// `flush`.
class Exchanges {
 public:
  Exchanges(libp2p::PeerId local, libp2p::PeerId keeper);
  // Flushes, then refuses the requests still pending.
  ~Exchanges();
  Exchanges(const Exchanges&) = delete;
  Exchanges& operator=(const Exchanges&) = delete;

  // "Send request - ", then `id` waits for its answer in `reply`.
  void sent(p2p::RequestId id, std::shared_ptr<Reply> reply);
  // An event of the request-response part.
  void handle(p2p::RequestResponseEvent event);
  // Any other line of the loop, in its place among these.
  void note(std::string_view message);
  // Writes the lines that wait, in one write, then hands the answers that
  // wait to their callers.
  void flush();
  std::size_t pending() const { return pending_.size(); }

 private:
  void answered(const libp2p::PeerId& peer, p2p::RequestId id, p2p::Response response);
  void failed(const libp2p::PeerId& peer, p2p::RequestId id, const std::string& text);
  void deliver(p2p::RequestId id, p2p::Response response);
  void alarm(std::string_view message);
  // "<short from> -> <short local>"; the Base58 text costs more than the
  // rest of a line, so the ids of every line are shortened once.
  std::string towards_us(const libp2p::PeerId& peer) const;

  libp2p::PeerId keeper_;
  std::string answer_text_;
  // The two lines of every exchange, formatted once.
  std::string sent_line_;
  std::string received_line_;
  std::string local_short_;
  std::unordered_map<p2p::RequestId, std::shared_ptr<Reply>> pending_;
  // Formatted lines, and answers taken from `pending_`, until `flush`.
  std::string lines_;
  std::vector<std::pair<std::shared_ptr<Reply>, p2p::Response>> answers_;
};

// The loop of one opened connection, on the node's strand.
class EventLoop : public std::enable_shared_from_this<EventLoop> {
 public:
  // Serves `node` on `strand`, its executor, until `end`.
  static std::shared_ptr<EventLoop> start(boost::asio::any_io_executor strand, std::shared_ptr<p2p::Behaviour> node,
                                          libp2p::PeerId keeper);

  // Any thread: `request` goes to the keeper, and its one answer to
  // `reply` (refused once the loop has ended).
  void send(p2p::Request request, std::shared_ptr<Reply> reply);
  // Any thread: the loop ends once the requests sent before are taken,
  // and closes the node.
  void end();

  // For `start`.
  EventLoop(boost::asio::any_io_executor strand, std::shared_ptr<p2p::Behaviour> node, libp2p::PeerId keeper);

 private:
  // Holds the loop while it runs.
  static boost::asio::awaitable<void> run(std::shared_ptr<EventLoop> self);
  boost::asio::awaitable<void> until_ended();
  boost::asio::awaitable<void> take_events();
  // On the strand.
  void take(p2p::Request request, std::shared_ptr<Reply> reply);

  boost::asio::any_io_executor strand_;
  std::shared_ptr<p2p::Behaviour> node_;
  libp2p::PeerId keeper_;
  // Gone once the loop has ended.
  std::optional<Exchanges> exchanges_;
  bool ended_ = false;
  libp2p::transport::Notifier end_notifier_;
  // A flush of what requests printed is on its way to the strand.
  bool flush_due_ = false;
};

// Keeps its loop serving while it lives. Every handle to the connection
// shares one, and a caller holds one until its answer has come; when the
// last goes, the loop ends.
class RequestSender {
 public:
  explicit RequestSender(std::shared_ptr<EventLoop> loop) : loop_(std::move(loop)) {}
  ~RequestSender() { loop_->end(); }
  RequestSender(const RequestSender&) = delete;
  RequestSender& operator=(const RequestSender&) = delete;

  EventLoop& loop() const { return *loop_; }

 private:
  std::shared_ptr<EventLoop> loop_;
};

// Ends the node's parts and its swarm.
void close_node(p2p::Behaviour& node);

}  // namespace zarnu_protocol::client::connection
