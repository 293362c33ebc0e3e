// The event loop of an opened keeper connection: the only user of the
// connection's node once `open` is over. It takes requests from the
// request channel and hands each to the node's request-response part,
// addressed to the keeper; matches answers and failures to the waiting
// callers by request id; and prints every other event of the node.
//
// Lines (Client): "Send request - ", "Response received - ", "Protocol - ",
// "Swarm - "; alarms: "Response failure - ", "Unexpected response - ",
// "Unexpected request id". Every request taken gets exactly one answer in
// its reply slot: the keeper's `Response`; an `Error` whose `desc` is
// the layer's failure text; or, for a response without a kind we know, an
// `Error` with the client's unexpected-response text. Answers never wait
// for their caller.
//
// The loop keeps no handle of its own: it ends when its request channel
// closes (the last handle to the connection is gone), and then closes the
// node. Requests still pending then are refused in their slots, and any
// that come later by closing the request channel.
//
// The lines of what the loop handles at one wake-up (the requests, or the
// events, that were waiting) go out in one write, and only then do their
// callers get their answers: a line never follows what its caller does
// with the answer. On this kind of machine a system call costs as much as
// the rest of a round trip's work in the loop.
//
// Threading: runs on the node's strand; `Exchanges` lives there too.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/src/client/connection/channels.h"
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
  static std::string line(std::string_view message);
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

// Serves `node` until `requests` closes, then closes it.
boost::asio::awaitable<void> run_event_loop(std::shared_ptr<p2p::Behaviour> node,
                                            std::shared_ptr<RequestChannel> requests, libp2p::PeerId keeper);

// Ends the node's parts and its swarm.
void close_node(p2p::Behaviour& node);

}  // namespace zarnu_protocol::client::connection
