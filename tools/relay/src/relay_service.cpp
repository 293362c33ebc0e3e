/*
 * Turns the command line into a RelayOptions, gets the node's identity from a key file, and runs a
 * swarm with the hop and AutoNAT servers attached. Options flow one way: parse_options fills them,
 * the constructor takes them over, and start hands the hop and autonat parts to the two servers.
 * No address is listened on until start, and close acts on the swarm alone. Faults come back as
 * text in a Result, for the caller to print.
 */
#include "tools/relay/src/relay_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "common/src/os_error.h"

namespace zarnu_relay {

using libp2p::Err;
using libp2p::Multiaddr;

const char* const kUsage =
    "USAGE\n"
    "  relay [options]\n"
    "\n"
    "OPTIONS\n"
    "  --listen ADDR                  listen on ADDR (repeatable; default /ip4/0.0.0.0/tcp/4001)\n"
    "  --key-file FILE                hex ed25519 seed; made (0600) when missing\n"
    "  --announce ADDR                address named in reservations (repeatable)\n"
    "  --max-reservations N           reservations in all (128)\n"
    "  --max-reservations-per-ip N    reservations from one IP address (8)\n"
    "  --reservation-ttl SECONDS      life of a reservation (3600)\n"
    "  --max-circuits N               circuits in all (512)\n"
    "  --max-circuits-per-peer N      circuits of one peer (16)\n"
    "  --circuit-duration SECONDS     life of a circuit, 0 = no bound (120)\n"
    "  --circuit-data BYTES           bytes each way through a circuit, 0 = no bound (131072)\n"
    "  --allow-private-dialback       AutoNAT: dial back askers at private and loopback\n"
    "                                 addresses too (tests on one machine)\n";

namespace {

// True only if the whole text is one decimal number that fits T. "12" passes; "12s" stops at the s
// and fails the end check; "" and " 12" fail, as does "-1" for an unsigned T. After "12s" out
// already holds 12, so a caller must drop it on false.
template <typename T>
bool number(const std::string& text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Stops at the first fault. Repeated --listen and --announce add up, while a repeated number or
// key file replaces the earlier one.
libp2p::Result<RelayOptions, std::string> parse_options(const std::vector<std::string>& args) {
  RelayOptions options;
  auto& hop = options.hop;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--allow-private-dialback") {
      options.autonat.allow_private_dialback = true;
      continue;
    }
    // Comes before the name is looked up, so an unknown option in last place is reported as
    // lacking a value. The next argument is taken as the value even if it starts with dashes.
    if (i + 1 >= args.size()) return Err("missing value for " + name);
    const std::string& value = args[++i];
    auto address = [&](std::vector<Multiaddr>& into) -> std::optional<std::string> {
      auto parsed = Multiaddr::parse(value);
      if (!parsed) return "invalid address " + value + ": " + parsed.error().message();
      into.push_back(std::move(*parsed));
      return std::nullopt;
    };
    std::optional<std::string> fault;
    bool ok = true;
    std::uint64_t seconds = 0;
    if (name == "--listen") {
      fault = address(options.listen);
    } else if (name == "--announce") {
      fault = address(options.announce);
    } else if (name == "--key-file") {
      options.key_file = value;
    } else if (name == "--max-reservations") {
      ok = number(value, hop.max_reservations);
    } else if (name == "--max-reservations-per-ip") {
      ok = number(value, hop.max_reservations_per_ip);
    } else if (name == "--reservation-ttl") {
      // Read as a plain integer because from_chars cannot fill a duration. Zero is turned down
      // here, whereas --circuit-duration accepts it as no bound.
      ok = number(value, seconds) && seconds > 0;
      hop.reservation_ttl = std::chrono::seconds(seconds);
    } else if (name == "--max-circuits") {
      ok = number(value, hop.max_circuits);
    } else if (name == "--max-circuits-per-peer") {
      ok = number(value, hop.max_circuits_per_peer);
    } else if (name == "--circuit-duration") {
      ok = number(value, hop.circuit_limit.duration);
    } else if (name == "--circuit-data") {
      ok = number(value, hop.circuit_limit.data);
    } else {
      return Err("unknown option " + name);
    }
    if (fault) return Err(*fault);
    if (!ok) return Err("invalid value for " + name + ": " + value);
  }
  // One explicit --listen replaces the default instead of adding to it.
  if (options.listen.empty()) options.listen.push_back(Multiaddr::parse("/ip4/0.0.0.0/tcp/4001").value());
  // start passes only options.hop to the hop server, so the announce list has to be copied there,
  // after the loop has gathered all of it.
  hop.announce = options.announce;
  return options;
}

// An existing file is never rewritten: bad content is an error, not a new peer id. A file that
// exists but cannot be read falls through to the create step, where O_EXCL makes the open fail.
libp2p::Result<libp2p::Ed25519PrivateKey, std::string> load_or_create_key(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (in) {
    std::string hex;
    in >> hex;
    auto seed = libp2p::from_hex(hex);
    if (!seed) return Err("key file " + path.string() + " holds no hex seed");
    // Catches valid hex of the wrong length; 32 bytes are 64 digits.
    auto key = libp2p::Ed25519PrivateKey::from_seed(*seed);
    if (!key) return Err("key file " + path.string() + " holds no 32-byte seed");
    return std::move(*key);
  }
  auto key = libp2p::Ed25519PrivateKey::generate();
  const std::string line = libp2p::to_hex(key.seed()) + "\n";
  // O_EXCL: two relays started at once on one file keep the first key.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Err("cannot create key file " + path.string() + ": " + zarnu_common::os_error_text(errno));
  // Kept in a variable so that the descriptor is closed on failure too. A short write counts as a
  // failure.
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::fchmod(fd, 0600);
  ::close(fd);
  if (!written) return Err("cannot write key file " + path.string());
  return key;
}

namespace {
libp2p::swarm::SwarmConfig relay_swarm_config() {
  libp2p::swarm::SwarmConfig config;
  // The protocol's 256 KiB window: a relay holds many streams, and each
  // buffers up to its window.
  config.transport.upgrade.yamux.receive_window = 256 * 1024;
  config.agent_version = "zarnu-relay/0.1.0";
  return config;
}
}  // namespace

RelayService::RelayService(boost::asio::io_context& context, libp2p::Ed25519PrivateKey key, RelayOptions options)
    : options_(std::move(options)),
      swarm_(libp2p::swarm::Swarm::create(context.get_executor(), std::move(key), relay_swarm_config())) {}

// Both servers are attached before the first listen, so a peer that connects at once finds them in
// place.
libp2p::Result<std::vector<Multiaddr>, std::string> RelayService::start() {
  hop_ = libp2p::relay::HopServer::create(swarm_, options_.hop);
  autonat_ = libp2p::autonat::Server::create(swarm_, options_.autonat);
  std::vector<Multiaddr> bound;
  for (const auto& address : options_.listen) {
    auto made = swarm_->listen(address);
    if (!made) return Err("cannot listen on " + address.to_string() + ": " + made.error().message());
    // The bound address, not the requested one: for tcp/0 it carries the port that the system
    // chose.
    bound.push_back(*made);
  }
  return bound;
}

void RelayService::close() { swarm_->close(); }

}  // namespace zarnu_relay
