// Destination values as a client writes them, against a request's Host.
#include <cstdint>
#include <string_view>

#include "webdav/src/dav/headers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line is the Host, the rest the Destination.
  const auto newline = text.find('\n');
  const std::string_view host = newline == std::string_view::npos ? std::string_view() : text.substr(0, newline);
  const std::string_view value = newline == std::string_view::npos ? text : text.substr(newline + 1);
  auto path = zarnu_webdav::dav::parse_destination(value, host, 8081);
  if (path) (void)path->parent();
  return 0;
}
