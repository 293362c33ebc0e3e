// PROPFIND bodies as a client sends them, read and each asked name
// written back into an answer.
#include <cstdint>
#include <string_view>

#include "webdav/src/dav/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto propfind = zarnu_webdav::dav::read_propfind(body);
  if (!propfind) return 0;
  for (const auto& name : propfind->names) (void)zarnu_webdav::dav::property_element(name);
  return 0;
}
