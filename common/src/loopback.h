// Loopback is not a trust boundary: any page in the user's browser can
// send requests to our local servers. These checks let a server tell its
// own clients from a page that rebound a domain name to our address (a
// foreign Host) or that calls across origins (a foreign Origin).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/src/result.h"

namespace zarnu_common::loopback {

// "127.0.0.1", "localhost" or "[::1]", with `port` or no port.
bool local_authority(std::string_view authority, std::uint16_t port);

// Whether a request of HTTP `version` (10, 11) names Host as often as it
// may: HTTP/1.1 exactly once, HTTP/1.0 at most once. A second Host would
// pass unchecked beside the first.
bool host_count_allowed(unsigned version, std::size_t hosts);

// An Origin (or Referer) naming one of those authorities over http or
// https, on `port` (written, or the scheme's default); "null" and every
// other origin are foreign.
bool local_origin(std::string_view value, std::uint16_t port);

// Opens `acceptor` on 127.0.0.1:`port` with address reuse (a new server
// may bind while connections of an earlier one linger) and listens with
// `backlog`. The error is worded as our servers show it: "Networking or
// low-level protocol error: " and the system's text.
Status<std::string> listen(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port, int backlog);

}  // namespace zarnu_common::loopback
