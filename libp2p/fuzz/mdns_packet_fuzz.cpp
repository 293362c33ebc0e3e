// mDNS packets as anyone on the local network sends them: what reads must
// write out to a packet that reads the same, and the peers it announces
// must be readable.
#include <cstdint>
#include <cstdlib>

#include "libp2p/src/mdns/dns_message.h"
#include "libp2p/src/mdns/peer_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace libp2p::mdns;
  auto message = read(libp2p::BytesView(data, size));
  if (!message) return 0;
  (void)asks_for(*message, kServiceName);
  (void)read_response(*message, kServiceName);
  // Names with empty labels or a long TXT string read but cannot be written.
  auto packet = write(*message);
  if (!packet) return 0;
  auto again = read(*packet);
  if (packet->size() <= kMaxPacket && (!again || !(*again == *message))) std::abort();
  return 0;
}
