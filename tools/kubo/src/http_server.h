// The HTTP RPC API server: Kubo's routes, checks, status codes, reply
// headers, chunked replies and the X-Stream-Error trailer, on loopback
// addresses only.
//
// Loopback is no trust boundary: any page in the user's browser can reach
// it. So, like Kubo and like the daemon's own server, it refuses a Host
// header naming another host, a foreign Origin or Referer, and browser
// requests without either.
//
// One thread serves each connection: every command does blocking disk
// work, so straight-line code per connection is the simplest correct
// shape. Bodies stream through; at most kMaxConnections are served at once,
// and a client that goes silent (mid-header, mid-body, or not reading its
// reply) loses its connection after a deadline so it cannot hold a slot.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/src/loopback.h"
#include "libp2p/src/multiaddr.h"

namespace zarnu_kubo {

class Node;

class ApiServer {
 public:
  static constexpr std::size_t kMaxConnections = 512;

  // Binds every address (an unspecified one becomes loopback; any other
  // non-loopback address is refused), and for 127.0.0.1 also [::1] at the
  // same port where the machine has an IPv6 loopback. Throws RepoError
  // with Kubo's text.
  ApiServer(Node& node, const std::vector<libp2p::Multiaddr>& addresses);

  // The bound addresses as multiaddress text, ports resolved ([::1] held
  // beside 127.0.0.1 is not among them, as it was not asked for).
  const std::vector<std::string>& listening() const { return listening_; }

  // Serves on background threads until the process ends.
  void start();

  struct Listener;

 private:
  Node& node_;
  boost::asio::io_context context_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::vector<std::string> listening_;
  // Of every listener's connections.
  zarnu_common::loopback::RefusalLines refusals_;
};

// Decodes an application/x-www-form-urlencoded query into its pairs.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace zarnu_kubo
