// Every libp2p protocol message decoded from the same bytes. What decodes
// must encode again, and that encoding must read back to itself; the walk
// over the descriptor must never pass bytes that libprotobuf then refuses.
#include <cstdint>
#include <cstdlib>

#include "libp2p/proto/autonat.pb.h"
#include "libp2p/proto/holepunch.pb.h"
#include "libp2p/proto/identify.pb.h"
#include "libp2p/proto/noise.pb.h"
#include "libp2p/proto/record.pb.h"
#include "libp2p/proto/relay.pb.h"
#include "libp2p/src/messages/protobuf.h"

namespace {

template <typename M>
void check(libp2p::BytesView bytes) {
  auto message = libp2p::pb::decode<M>(bytes);
  if (!message.ok()) {
    if (message.error().description == "message refused by the protobuf parser") std::abort();
    (void)message.error().message();
    return;
  }
  const libp2p::Bytes once = libp2p::pb::encode(*message);
  auto again = libp2p::pb::decode<M>(once);
  if (!again.ok() || libp2p::pb::encode(*again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const libp2p::BytesView bytes(data, size);
  using namespace libp2p::pb;
  check<noise::NoiseHandshakePayload>(bytes);
  check<identify::Identify>(bytes);
  check<relay::HopMessage>(bytes);
  check<relay::StopMessage>(bytes);
  check<relay::Voucher>(bytes);
  check<holepunch::HolePunch>(bytes);
  check<autonat::Message>(bytes);
  check<record::Envelope>(bytes);
  check<record::PeerRecord>(bytes);
  return 0;
}
