// identify messages as a peer sends them: what decodes must encode to a
// message that decodes to the same information.
#include <cstdint>
#include <cstdlib>

#include "libp2p/src/identify/identify.h"
#include "libp2p/src/varint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto info = libp2p::identify::decode(libp2p::BytesView(data, size));
  if (!info) return 0;
  auto framed = libp2p::identify::encode(*info);
  auto length = libp2p::varint::decode(framed);
  if (!length) std::abort();
  auto again = libp2p::identify::decode(libp2p::BytesView(framed).subspan(length->length));
  if (!again || !(*again == *info)) std::abort();
  (void)libp2p::identify::debug_form(*info);
  return 0;
}
