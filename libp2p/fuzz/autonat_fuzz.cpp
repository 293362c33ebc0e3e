// The AutoNAT exchange with the input as the other side: as a server's
// answer, read and judged by our client; as an asker's request, read by
// our server and turned into the addresses it would dial back, with the
// switch for private addresses off and on.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdint>
#include <cstdlib>

#include "libp2p/fuzz/scripted_stream.h"
#include "libp2p/src/autonat/client.h"
#include "libp2p/src/autonat/server.h"
#include "libp2p/src/ip_scope.h"

namespace {

using namespace libp2p;

const PeerId& asker() {
  static const PeerId id = PeerId::from_public_key(Ed25519PrivateKey::from_seed(Bytes(32, 7)).value().public_key());
  return id;
}

boost::asio::awaitable<void> judge(transport::ByteStream& stream) {
  auto reply = co_await autonat::read_message(stream);
  auto answer = autonat::read_answer(reply);
  // Only a well-formed OK counts as being reached.
  if ((answer.outcome == autonat::Outcome::Ok) != answer.address.has_value()) std::abort();
  if (answer.outcome == autonat::Outcome::Ok && (!reply || reply->dial_response().status() != autonat::Message::OK)) {
    std::abort();
  }
  (void)autonat::debug_form(autonat::Event{autonat::ProbeFinished{
      asker(), answer.outcome, answer.address, answer.detail, {autonat::Reachability::Unknown, std::nullopt}, 0}});
}

void check(const autonat::Message& request, const Multiaddr& observed, bool allow_private) {
  autonat::ServerConfig config;
  config.allow_private_dialback = allow_private;
  auto addresses = autonat::dial_back_addresses(request, {asker(), observed}, config);
  if (!addresses) return;
  if (addresses->empty() || addresses->size() > config.max_addresses) std::abort();
  for (const auto& a : *addresses) {
    // Only the observed IP, and only plain TCP.
    const auto& parts = a.components();
    if (parts.size() != 2 || parts[0] != observed.components()[0] || parts[1].protocol() != Protocol::Tcp) {
      std::abort();
    }
  }
  if (!allow_private && !is_global_address(observed)) std::abort();
}

boost::asio::awaitable<void> serve(transport::ByteStream& stream) {
  auto request = co_await autonat::read_message(stream);
  if (!request) co_return;
  for (const char* observed : {"/ip4/127.0.0.1/tcp/4001", "/ip6/2606:4700::1111/tcp/4001"}) {
    for (bool allow : {false, true}) check(*request, Multiaddr::parse(observed).value(), allow);
  }
  // Over a relay nothing is dialled.
  auto relayed = Multiaddr::parse("/ip4/8.8.8.8/tcp/1/p2p/" + asker().to_base58() + "/p2p-circuit").value();
  if (autonat::dial_back_addresses(*request, {asker(), relayed}, {})) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  libp2p::BytesView input(data, size);
  boost::asio::io_context context;
  libp2p::fuzzing::ScriptedStream answer(context, input), request(context, input);
  boost::asio::co_spawn(context, judge(answer), boost::asio::detached);
  boost::asio::co_spawn(context, serve(request), boost::asio::detached);
  context.run();
  if (answer.largest_read() > libp2p::autonat::kMaxMessageSize) std::abort();
  return 0;
}
