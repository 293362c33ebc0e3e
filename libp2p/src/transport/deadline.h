// A time limit on a negotiation over a stream: when it runs out before the
// deadline is dropped, the stream is aborted, so whatever waits on it fails
// at once and the socket and buffers are released. A peer that stalls
// mid-handshake thus costs us at most the limit.
//
// Lives on the stream's executor; the stream must outlive the deadline.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "libp2p/src/transport/byte_stream.h"

namespace libp2p::transport {

class Deadline {
 public:
  Deadline(ByteStream& stream, std::chrono::steady_clock::duration limit)
      : timer_(stream.get_executor()), state_(std::make_shared<State>(State{&stream})) {
    timer_.expires_after(limit);
    timer_.async_wait([state = state_](const error_code& ec) {
      // A completion already queued when the deadline was dropped must not
      // touch a stream that may be gone.
      if (ec || state->done) return;
      state->expired = true;
      state->stream->abort();
    });
  }
  ~Deadline() {
    state_->done = true;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool expired() const { return state_->expired; }

 private:
  struct State {
    ByteStream* stream;
    bool done = false;
    bool expired = false;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace libp2p::transport
