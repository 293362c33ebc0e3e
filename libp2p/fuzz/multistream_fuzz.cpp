// The multistream-select reader: the message codec over the raw input, and
// a listener's whole negotiation with the input as the dialer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdint>
#include <cstdlib>

#include "libp2p/fuzz/scripted_stream.h"
#include "libp2p/src/transport/multistream.h"

namespace {

boost::asio::awaitable<void> listen(libp2p::transport::ByteStream& stream) {
  auto supported = [](std::string_view protocol) { return protocol == "/noise"; };
  auto agreed = co_await libp2p::multistream::negotiate(stream, supported);
  // A failed negotiation is a normal end for arbitrary input; only agreeing on a protocol that the
  // predicate refuses is fatal.
  if (agreed && *agreed != "/noise") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  libp2p::BytesView input(data, size);
  for (libp2p::BytesView rest = input;;) {
    auto message = libp2p::multistream::decode(rest);
    // Stops on an error as well as on a success that holds no message, so the dereferences below
    // have a value.
    if (!message || !*message) break;
    // Zero consumed would loop forever, and more than what is left would put subspan out of range.
    // The added 1 is the newline that ends each message on the wire: "/noise" counts as 7.
    if ((*message)->consumed == 0 || (*message)->consumed > rest.size() ||
        (*message)->text.size() + 1 > libp2p::multistream::kMaxMessage) {
      std::abort();
    }
    rest = rest.subspan((*message)->consumed);
  }
  boost::asio::io_context context;
  libp2p::fuzzing::ScriptedStream stream(context, input);
  boost::asio::co_spawn(context, listen(stream), boost::asio::detached);
  // The coroutine runs in here and holds a reference to the stream, which must therefore outlive
  // this call.
  context.run();
  return 0;
}
