// The relay program's node: a swarm on its own one-thread io_context that
// serves identify, the circuit relay hop protocol and AutoNAT, with the
// limits of `RelayOptions`. It is the bootstrap node of the tests and the
// demo: peers learn from it whether they can be reached, reserve slots on
// it and reach each other through it.
//
// Threading: `start` and `close` run on the caller's thread before and
// after `run`; everything else happens on the io_context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/src/autonat/server.h"
#include "libp2p/src/keys.h"
#include "libp2p/src/multiaddr.h"
#include "libp2p/src/relay/hop_server.h"
#include "libp2p/src/swarm/swarm.h"

namespace zarnu_relay {

struct RelayOptions {
  std::vector<libp2p::Multiaddr> listen;
  std::vector<libp2p::Multiaddr> announce;
  std::optional<std::filesystem::path> key_file;
  libp2p::relay::HopConfig hop;
  libp2p::autonat::ServerConfig autonat;
};

// Reads the command line (without the program name); the text of the
// first fault otherwise.
libp2p::Result<RelayOptions, std::string> parse_options(const std::vector<std::string>& args);

extern const char* const kUsage;

// The identity in `path`: a hex ed25519 seed on one line. A missing file
// is made with a fresh seed, readable by its owner only (0600), so that
// the relay keeps its peer id across restarts.
libp2p::Result<libp2p::Ed25519PrivateKey, std::string> load_or_create_key(const std::filesystem::path& path);

class RelayService {
 public:
  RelayService(boost::asio::io_context& context, libp2p::Ed25519PrivateKey key, RelayOptions options);

  // Listens on every address; the bound addresses, or the first fault.
  libp2p::Result<std::vector<libp2p::Multiaddr>, std::string> start();
  const libp2p::PeerId& peer() const { return swarm_->local_peer(); }
  void close();

 private:
  RelayOptions options_;
  std::shared_ptr<libp2p::swarm::Swarm> swarm_;
  std::shared_ptr<libp2p::relay::HopServer> hop_;
  std::shared_ptr<libp2p::autonat::Server> autonat_;
};

}  // namespace zarnu_relay
