#include "common/src/loopback.h"

#include <string>

#include "common/src/ascii.h"
#include "common/src/os_error.h"

namespace zarnu_common::loopback {

using ascii::iequals;

bool local_authority(std::string_view authority, std::uint16_t port) {
  std::string_view host = authority;
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    if (authority.substr(colon + 1) != std::to_string(port)) return false;
    host = authority.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "[::1]" || iequals(host, "localhost");
}

bool host_count_allowed(unsigned version, std::size_t hosts) { return version < 11 ? hosts <= 1 : hosts == 1; }

bool local_origin(std::string_view value, std::uint16_t port) {
  struct Scheme {
    std::string_view prefix;
    std::uint16_t default_port;
  };
  for (const Scheme scheme : {Scheme{"http://", 80}, Scheme{"https://", 443}}) {
    if (value.size() > scheme.prefix.size() && iequals(value.substr(0, scheme.prefix.size()), scheme.prefix)) {
      std::string_view authority = value.substr(scheme.prefix.size());
      authority = authority.substr(0, authority.find('/'));
      // An origin without a port is one on the scheme's own port: a page
      // served from http://localhost is not ours unless we are on port 80.
      const auto colon = authority.rfind(':');
      const bool has_port = colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos;
      if (!has_port && port != scheme.default_port) return false;
      return local_authority(authority, port);
    }
  }
  return false;
}

Status<std::string> listen(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port, int backlog) {
  using boost::asio::ip::tcp;
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return Err("Networking or low-level protocol error: " + os_error_text(ec.value()));
  }
  return Unit{};
}

}  // namespace zarnu_common::loopback
