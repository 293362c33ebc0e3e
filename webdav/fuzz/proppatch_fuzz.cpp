// PROPPATCH and LOCK bodies as a client sends them. What is written back
// from them (property values, owners) must read again as XML on its own.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webdav/src/dav/xml.h"

namespace {

// A value written back, inside a propertyupdate, reads again.
void reads_again(const std::string& element) {
  if (element.empty()) return;
  const auto again = zarnu_webdav::dav::read_propertyupdate("<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>" +
                                                            element + "</D:prop></D:set></D:propertyupdate>");
  if (!again && again.error() != zarnu_webdav::dav::XmlError::TooDeep) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto items = zarnu_webdav::dav::read_propertyupdate(body)) {
    for (const auto& item : *items) {
      reads_again(item.value);
      (void)zarnu_webdav::dav::property_element(item.name);
    }
  }
  if (auto info = zarnu_webdav::dav::read_lockinfo(body)) reads_again(info->owner);
  return 0;
}
