// A completion token adapter that marks an asynchronous operation's
// handler as the continuation of the work that started it.
//
// An operation that completes at once (a send that the socket's buffer
// takes whole, a receive of bytes already there) posts its handler. Posted
// plainly, the handler goes to the runtime's shared queue and another
// worker is woken to run it, while the worker that started the operation
// goes idle: a hand-off between threads for every such step. Posted as a
// continuation, it waits in the starting worker's own queue and runs there
// as soon as the awaiting coroutine has suspended. Use it where a
// coroutine starts an operation and then only waits for it.
//
//   co_await stream.async_read_some(buffer, continuing(asio::use_awaitable));
#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <type_traits>
#include <utility>

namespace zarnu_common {

template <typename Token>
struct Continuing {
  Token token;
};

template <typename Token>
Continuing<std::decay_t<Token>> continuing(Token&& token) {
  return Continuing<std::decay_t<Token>>{std::forward<Token>(token)};
}

template <typename Handler>
struct ContinuingHandler {
  Handler handler;

  template <typename... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }

  friend bool asio_handler_is_continuation(ContinuingHandler*) { return true; }
};

namespace continuation_detail {

// The operation's own initiation, handed the adapted handler.
template <typename Initiation>
struct Initiate {
  template <typename Handler, typename... Args>
  void operator()(Handler&& handler, Args&&... args) && {
    std::move(initiation)(ContinuingHandler<std::decay_t<Handler>>{std::forward<Handler>(handler)},
                          std::forward<Args>(args)...);
  }
  Initiation initiation;
};

}  // namespace continuation_detail
}  // namespace zarnu_common

namespace boost::asio {

template <typename Token, typename... Signatures>
struct async_result<zarnu_common::Continuing<Token>, Signatures...> {
  template <typename Initiation, typename RawToken, typename... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    using Wrapped = zarnu_common::continuation_detail::Initiate<std::decay_t<Initiation>>;
    // The inner token as the caller gave it, const or not.
    using Inner = std::remove_reference_t<decltype((token.token))>;
    return async_initiate<Inner, Signatures...>(Wrapped{std::forward<Initiation>(initiation)}, token.token,
                                                std::forward<Args>(args)...);
  }
};

// The handler keeps the executor, allocator and cancellation slot of the
// one it wraps.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, zarnu_common::ContinuingHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const zarnu_common::ContinuingHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const zarnu_common::ContinuingHandler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace boost::asio
