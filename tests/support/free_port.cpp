#include "tests/support/free_port.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <utility>

#include "common/src/file_descriptor.h"

namespace zarnu::testing {

namespace {

using tcp = boost::asio::ip::tcp;

constexpr unsigned kLowest = 10000;

// The kernel's ephemeral range, as [low, high].
std::pair<unsigned, unsigned> ephemeral_range() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  unsigned high = 0;
  if (range >> low >> high) return {low, high};
  return {32768, 60999};
}

bool bindable(boost::asio::io_context& context, unsigned port) {
  tcp::acceptor acceptor(context);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
  acceptor.open(endpoint.protocol(), ec);
  // As the servers under test bind: a port whose old connections linger
  // in TIME_WAIT is as good as free.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  return !ec;
}

// Test processes running side by side claim their ports with a socket
// bound to an abstract name made of the port. The kernel holds the name
// until the process ends (even after a crash), so a port handed to one
// test is never handed to another while the first may still bind it; and
// an abstract name, unlike a lock file, leaves nothing behind. Abstract
// names, like ports, belong to the network namespace of the thread that
// binds them.
bool claim(unsigned port) {
  zarnu_common::FileDescriptor claimed(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!claimed) return true;  // no socket to claim with: the bind check alone
  const std::string name = "zarnu-test-port-" + std::to_string(port);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path[0] stays NUL: that makes the name abstract.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(claimed.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return errno != EADDRINUSE;
  (void)claimed.release();  // the socket stays open, and the claim with it
  return true;
}

}  // namespace

std::uint16_t free_port() {
  static std::mutex lock;
  const std::lock_guard guard(lock);
  boost::asio::io_context context;
  // Below the ephemeral range, or above it where a machine leaves no room
  // below.
  const auto [low, high] = ephemeral_range();
  std::pair<unsigned, unsigned> outside{kLowest, low - 1};
  if (low < kLowest + 1000) outside = {high + 1, 65535};
  if (outside.first + 1000 <= outside.second) {
    // Random, so that tests starting together rarely try the same ports.
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<unsigned> pick(outside.first, outside.second);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const unsigned port = pick(random);
      if (claim(port) && bindable(context, port)) return static_cast<std::uint16_t>(port);
    }
  }
  // The ephemeral range covers nearly every port: the kernel picks.
  for (;;) {
    tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    if (claim(port)) return port;
  }
}

}  // namespace zarnu::testing
