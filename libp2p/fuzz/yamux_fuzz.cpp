// The yamux frame reader: a session (either role) whose peer's frames are
// the input, with every stream it opens accepted, read and answered.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdint>
#include <cstdlib>

#include "libp2p/fuzz/scripted_stream.h"
#include "libp2p/src/transport/yamux.h"

namespace {

using libp2p::yamux::Session;
using libp2p::yamux::Stream;

boost::asio::awaitable<void> answer(std::shared_ptr<Stream> stream) {
  std::vector<std::uint8_t> buffer(3000);
  while (auto n = co_await stream->read_some(buffer)) {
    if (co_await stream->write(libp2p::BytesView(buffer.data(), *n))) break;
  }
  co_await stream->close_write();
}

boost::asio::awaitable<void> serve(std::shared_ptr<Session> session) {
  // One stream of our own too, so that frames for it have a target.
  auto ours = session->open_stream();
  if (ours) boost::asio::co_spawn(session->get_executor(), answer(std::move(*ours)), boost::asio::detached);
  for (;;) {
    auto stream = co_await session->accept_stream();
    if (!stream) break;
    boost::asio::co_spawn(session->get_executor(), answer(std::move(*stream)), boost::asio::detached);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  libp2p::BytesView input(data + 1, size - 1);
  // A header that decodes encodes back to the same twelve bytes.
  for (libp2p::BytesView rest = input; rest.size() >= libp2p::yamux::kHeaderSize;
       rest = rest.subspan(libp2p::yamux::kHeaderSize)) {
    auto twelve = rest.first(libp2p::yamux::kHeaderSize);
    auto header = libp2p::yamux::decode(twelve);
    if (header) {
      auto again = libp2p::yamux::encode(*header);
      if (!std::equal(again.begin(), again.end(), twelve.begin())) std::abort();
    }
  }
  boost::asio::io_context context;
  libp2p::yamux::Config config;
  config.max_streams = 8;
  config.accept_backlog = 4;
  auto session = Session::start(std::make_unique<libp2p::fuzzing::ScriptedStream>(context, input),
                                data[0] & 1 ? Session::Role::Client : Session::Role::Server, config);
  boost::asio::co_spawn(context, serve(session), boost::asio::detached);
  context.run();
  return 0;
}
