// The first bytes of a connection, and an HTTP/1.1 request's Upgrade,
// Connection and HTTP2-Settings values (one line each) as a client writes
// them.
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <string_view>

#include "webdav/src/http/h2c.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zarnu_webdav::server::h2c::classify(text);
  boost::beast::http::fields fields;
  std::string_view rest = text;
  for (const char* name : {"Upgrade", "Connection", "HTTP2-Settings"}) {
    const auto newline = rest.find('\n');
    fields.insert(name, rest.substr(0, newline));
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  }
  const auto settings = zarnu_webdav::server::h2c::upgrade_settings(fields);
  if (settings && settings->size() % 6 != 0) __builtin_trap();
  return 0;
}
