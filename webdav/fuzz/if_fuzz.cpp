// If and Timeout field values as a client writes them: a header that
// parses is evaluated against a resource, and every list keeps at least
// one condition; a granted timeout lies within the bound.
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webdav/src/dav/headers.h"
#include "webdav/src/dav/if_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  auto header = zarnu_webdav::dav::parse_if(value);
  if (header) {
    for (const auto& list : header->lists) {
      if (list.conditions.empty()) std::abort();
    }
    (void)zarnu_webdav::dav::if_holds(*header, [](const std::optional<std::string>&) {
      return zarnu_webdav::dav::IfResource{"\"1-cid\"", {"opaquelocktoken:t"}};
    });
  }
  boost::beast::http::fields fields;
  // Field values cannot hold line ends; Beast refuses to store them.
  if (value.find_first_of("\r\n") != std::string_view::npos) return 0;
  fields.set(boost::beast::http::field::timeout, value);
  const auto longest = std::chrono::seconds(3600);
  const auto timeout = zarnu_webdav::dav::parse_timeout(fields, longest);
  if (timeout && (*timeout < std::chrono::seconds(1) || *timeout > longest)) std::abort();
  return 0;
}
