// `relay`: a circuit relay v2 node (identify, the hop protocol and an
// AutoNAT server) for peers that cannot be reached directly; the bootstrap
// node of the tests and of the demo. Prints "Listening on <addr>/p2p/<id>" for each address,
// then "Relay ready"; SIGTERM or SIGINT closes it with exit status 0.
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "tools/relay/src/relay_service.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << zarnu_relay::kUsage;
    return 0;
  }
  auto fail = [](const std::string& message) {
    std::cerr << "Error: " << message << "\n";
    return 1;
  };
  auto options = zarnu_relay::parse_options(args);
  if (!options) return fail(options.error() + "\n\n" + zarnu_relay::kUsage);
  auto key = options->key_file
                 ? zarnu_relay::load_or_create_key(*options->key_file)
                 : libp2p::Result<libp2p::Ed25519PrivateKey, std::string>(libp2p::Ed25519PrivateKey::generate());
  if (!key) return fail(key.error());
  ::signal(SIGPIPE, SIG_IGN);

  boost::asio::io_context context(1);
  zarnu_relay::RelayService service(context, std::move(*key), std::move(*options));
  // Taken before "Relay ready": whoever waits for that line may signal at once.
  boost::asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    service.close();
    context.stop();
  });
  auto bound = service.start();
  if (!bound) return fail(bound.error());
  const auto id = service.peer().to_base58();
  for (const auto& address : *bound) std::cout << "Listening on " << address.to_string() << "/p2p/" << id << "\n";
  std::cout << "Relay ready" << std::endl;
  context.run();
  return 0;
}
