#include "tests/support/free_port.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <random>

namespace zarnu_test_support {

namespace {

using tcp = boost::asio::ip::tcp;

constexpr unsigned kLowest = 10000;

unsigned ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  unsigned high = 0;
  if (range >> low >> high) return low;
  return 32768;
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

}  // namespace

std::uint16_t free_port() {
  boost::asio::io_context context;
  const unsigned low = ephemeral_low();
  if (low > kLowest + 1000) {
    // Random, so that tests starting together rarely try the same ports.
    static thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<unsigned> pick(kLowest, low - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const unsigned port = pick(random);
      if (bindable(context, port)) return static_cast<std::uint16_t>(port);
    }
  }
  // A machine whose ephemeral range leaves no room below it.
  tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace zarnu_test_support
