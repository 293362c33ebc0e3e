// The one answer to one request, handed from a keeper connection's loop to
// the caller that waits for it. The loop gives the answer (`deliver`) or
// says that none will come (`refuse`), never waiting; the caller waits
// once (`async_wait`), before or after that. A caller that stopped waiting
// (its wait cancelled) leaves the answer unread, and it goes with the slot.
//
// It costs a lock held for a few instructions on each side, instead of a
// channel built per request (whose construction and end also take a lock
// that every channel of the process shares).
//
// Thread-safe: the two sides may run on different threads.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "protocol/src/p2p/messages.h"

namespace zarnu_protocol::client::connection {

class Resumptions;

class Reply : public std::enable_shared_from_this<Reply> {
 public:
  using Signature = void(boost::system::error_code, p2p::Response);

  // The answer; later answers and a refusal after it change nothing. A
  // waiter already parked is resumed with the others of `batch` when that
  // runs.
  void deliver(p2p::Response response, Resumptions& batch);
  // No answer will come: the wait ends with operation_aborted.
  void refuse();

  // Completes on the caller's executor, as a continuation of the thread
  // that answered (no other thread is woken for it when that one serves
  // the same execution context). The wait counts as work of that executor
  // while it lasts. Once per slot; the slot must be held by a shared_ptr.
  template <typename Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [self = shared_from_this()](auto handler) {
          boost::asio::any_io_executor executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                                      boost::asio::execution::outstanding_work.tracked);
          // The type-erased handler takes the caller's slot and offers one
          // of its own. Set before the waiter is parked: once it is, the
          // answer may resume the caller on another thread.
          Waiter waiter(std::move(handler));
          auto slot = waiter.get_cancellation_slot();
          if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{self->weak_from_this()});
          self->start(std::move(waiter), std::move(executor));
        },
        token);
  }

  using Waiter = boost::asio::any_completion_handler<Signature>;

 private:
  // Lives in the waiter's cancellation slot; it holds the slot weakly.
  struct Cancel {
    std::weak_ptr<Reply> reply;
    void operator()(boost::asio::cancellation_type) const {
      if (auto held = reply.lock()) held->cancel();
    }
  };

  void start(Waiter waiter, boost::asio::any_io_executor executor);
  void cancel();
  // Takes the parked waiter and adds its resumption with `ec` and
  // `response` to `batch` once `guard` (held on `lock_`) is released.
  void hand_over(std::unique_lock<std::mutex>& guard, boost::system::error_code ec, p2p::Response response,
                 Resumptions& batch);

  // Open: nothing yet; Answered: `answer_` waits to be read; Over: the
  // outcome went to the waiter, or there is none.
  enum class State : std::uint8_t { Open, Answered, Over };

  std::mutex lock_;
  State state_ = State::Open;
  p2p::Response answer_;
  Waiter waiter_;
  boost::asio::any_io_executor executor_;
};

// Waiters answered at one turn of a loop, resumed together: one deferred
// function per caller executor runs their resumptions one after the other,
// in the order they were answered, each until the caller waits again.
// Resumed one by one, every resumption would wake another worker of the
// runtime for a few microseconds of the caller's work; on this kind of
// machine the wake costs more than that work. Callers of one turn wait for
// each other's next step, never the loop.
class Resumptions {
 public:
  Resumptions() = default;
  // Resumes whatever was added and not yet run.
  ~Resumptions() { run(); }
  Resumptions(const Resumptions&) = delete;
  Resumptions& operator=(const Resumptions&) = delete;

  void add(Reply::Waiter waiter, boost::asio::any_io_executor executor, boost::system::error_code ec,
           p2p::Response response);
  // Defers the resumptions, grouped by executor.
  void run();

 private:
  struct One {
    Reply::Waiter waiter;
    boost::system::error_code ec;
    p2p::Response response;
  };
  struct Group {
    boost::asio::any_io_executor executor;
    std::vector<One> waiters;
  };
  std::vector<Group> groups_;
};

}  // namespace zarnu_protocol::client::connection
