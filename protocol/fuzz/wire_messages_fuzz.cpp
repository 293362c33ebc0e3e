// "/zarnu/0.1.0" requests and responses decoded from a peer's bytes. What
// decodes must encode to bytes that decode to the same message, print in
// debug form, and never be something libprotobuf refuses after the walk
// let it through.
#include <cstdint>
#include <cstdlib>

#include "protocol/src/p2p/messages.h"

namespace {

using zarnu_protocol::p2p::BytesView;

template <typename M, typename Decode>
void check(BytesView bytes, Decode decode) {
  auto message = decode(bytes);
  if (!message.ok()) {
    if (message.error().description == "message refused by the protobuf parser") std::abort();
    (void)message.error().message();
    return;
  }
  const auto once = zarnu_protocol::p2p::encode(*message);
  auto again = decode(once);
  if (!again.ok() || zarnu_protocol::p2p::encode(*again) != once) std::abort();
  if (zarnu_protocol::p2p::debug_form(*again) != zarnu_protocol::p2p::debug_form(*message)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const BytesView bytes(data, size);
  check<zarnu_protocol::p2p::Request>(bytes, zarnu_protocol::p2p::decode_request);
  check<zarnu_protocol::p2p::Response>(bytes, zarnu_protocol::p2p::decode_response);
  return 0;
}
