// The stop exchange with the input as the relay: the target reading the
// relay's CONNECT and answering it, taking it or refusing it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdint>
#include <cstdlib>

#include "libp2p/fuzz/scripted_stream.h"
#include "libp2p/src/relay/client.h"

namespace {

boost::asio::awaitable<void> answer(libp2p::transport::ByteStream& stream, bool accept) {
  auto request = co_await libp2p::relay::answer_stop(stream, accept);
  // Nothing is taken from a relay we hold no reservation with.
  if (request && !accept) std::abort();
  if (request) (void)libp2p::relay::debug_form(request->limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  libp2p::BytesView input(data, size);
  boost::asio::io_context context;
  libp2p::fuzzing::ScriptedStream taking(context, input), refusing(context, input);
  boost::asio::co_spawn(context, answer(taking, true), boost::asio::detached);
  boost::asio::co_spawn(context, answer(refusing, false), boost::asio::detached);
  context.run();
  if (taking.largest_read() > libp2p::relay::kMaxMessageSize) std::abort();
  return 0;
}
