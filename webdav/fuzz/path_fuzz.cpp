// Request targets as a client writes them, decoded into tree paths and
// encoded back into hrefs: a decoded path must come back from its href.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webdav/src/dav/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  auto path = zarnu_webdav::dav::decode_path(target);
  if (!path) return 0;
  for (const bool collection : {false, true}) {
    auto again = zarnu_webdav::dav::decode_path(zarnu_webdav::dav::encode_href(*path, collection));
    if (!again || !(*again == *path)) std::abort();
  }
  (void)path->parent();
  return 0;
}
