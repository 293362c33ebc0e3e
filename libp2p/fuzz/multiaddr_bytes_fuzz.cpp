// The multiaddress binary decoder (identify, relay and peer records carry
// multiaddresses from peers): any bytes decode or fail cleanly, and what
// decodes re-encodes to the same bytes and parses back from its text.
#include <cstdint>
#include <cstdlib>

#include "libp2p/src/multiaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const libp2p::BytesView bytes(data, size);
  auto m = libp2p::Multiaddr::from_bytes(bytes);
  if (!m) {
    (void)m.error().message();
    return 0;
  }
  const libp2p::Bytes encoded = m->to_bytes();
  if (!std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end())) std::abort();
  auto parsed = libp2p::Multiaddr::parse(m->to_string());
  if (!parsed || !(*parsed == *m)) std::abort();
  return 0;
}
