// The multiaddress text parser (Kubo configuration, keeper addresses): any
// text must parse or fail cleanly, and what parses must survive the binary
// form and come back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libp2p/src/multiaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = libp2p::Multiaddr::parse(text);
  if (!m) {
    (void)m.error().message();
    return 0;
  }
  const std::string canonical = m->to_string();
  auto again = libp2p::Multiaddr::parse(canonical);
  auto decoded = libp2p::Multiaddr::from_bytes(m->to_bytes());
  if (!again || !decoded || !(*again == *m) || !(*decoded == *m) || again->to_string() != canonical) std::abort();
  return 0;
}
