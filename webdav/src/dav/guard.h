// Loopback is no trust boundary: a web page in the user's browser can send
// requests to our port, either by rebinding a name of its own to our
// address (a foreign Host) or across origins (a foreign Origin). Such
// requests are refused before anything else, and no answer ever carries a
// CORS permission.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <string_view>

namespace zarnu_webdav::dav {

// No Host (an HTTP/1.0 program) or one of our loopback names at `port`.
bool host_allowed(std::string_view authority, std::uint16_t port);
// No Origin (a program, not a page) or one of ours; "null" is foreign.
bool origin_allowed(const boost::beast::http::fields& fields, std::uint16_t port);

}  // namespace zarnu_webdav::dav
