// Loopback is not a trust boundary: any page in the user's browser can
// send requests to our local servers. These checks let a server tell its
// own clients from a page that rebound a domain name to our address (a
// foreign Host) or that calls across origins (a foreign Origin).
#pragma once

#include <cstdint>
#include <string_view>

namespace zarnu_common::loopback {

// "127.0.0.1", "localhost" or "[::1]", with `port` or no port.
bool local_authority(std::string_view authority, std::uint16_t port);

// An Origin (or Referer) naming one of those authorities over http or
// https; "null" and every other origin are foreign.
bool local_origin(std::string_view value, std::uint16_t port);

}  // namespace zarnu_common::loopback
