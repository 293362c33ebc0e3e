// The two ways a connection of the WebDAV server turns to HTTP/2 without
// TLS: a client that knows we speak it opens with the connection preface
// ("prior knowledge"); another asks on an HTTP/1.1 request with "Upgrade:
// h2c". Pure functions over what the client sent.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zarnu_webdav::server::h2c {

// The 24 bytes an HTTP/2 client opens with. "PRI" is no HTTP/1.1 method, so
// no HTTP/1.1 request begins with them.
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Opening {
  Http2,      // the whole preface
  Http1,      // anything else
  Undecided,  // a beginning of the preface: more bytes tell
};

Opening classify(std::string_view first_bytes);

// The SETTINGS payload of an HTTP/1.1 request that asks to go on in HTTP/2:
// its Upgrade field names h2c, its Connection field names Upgrade and
// HTTP2-Settings, and its one HTTP2-Settings field holds whole settings (6
// bytes each) in base64url. None: the request is served as it came.
std::optional<std::string> upgrade_settings(const boost::beast::http::fields& fields);

}  // namespace zarnu_webdav::server::h2c
