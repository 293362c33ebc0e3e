// The client's messages as they come out of decrypted events, sealed
// passes, verdicts, database columns and invite codes. What decodes must
// encode to bytes that decode to the same message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/src/client/messages/messages.h"

namespace {

namespace messages = zarnu_protocol::client::messages;

template <typename Decode>
void check(messages::BytesView bytes, Decode decode) {
  auto message = decode(bytes);
  if (!message.ok()) {
    if (message.error().description == "message refused by the protobuf parser") std::abort();
    (void)message.error().message();
    return;
  }
  const auto once = messages::encode(*message);
  auto again = decode(once);
  if (!again.ok() || messages::encode(*again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const messages::BytesView bytes(data, size);
  check(bytes, messages::decode_event);
  check(bytes, messages::decode_distribution);
  check(bytes, messages::decode_my_distribution);
  check(bytes, messages::decode_pass_content);
  check(bytes, messages::decode_verdict);
  check(bytes, messages::decode_invite);

  // The same bytes as an invite code typed by a user; Base58 decoding is
  // quadratic, so long inputs are left to the binary decoders above.
  if (size <= 1024) {
    auto invite = messages::read_invite_code(std::string_view(reinterpret_cast<const char*>(data), size));
    if (invite.ok() && messages::read_invite_code(messages::invite_code(*invite)).ok() == false) std::abort();
  }
  return 0;
}
