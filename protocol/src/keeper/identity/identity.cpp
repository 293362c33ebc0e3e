/*
 * Turns the keeper's identity record into Protobuf bytes and back through the shared codec, with a
 * size limit in front of the decoder.
 */
#include "protocol/src/keeper/identity/identity.h"

#include <string>

namespace zarnu_protocol::keeper::identity {

std::vector<std::uint8_t> encode(const Identity& identity) { return libp2p::pb::encode(identity); }

zarnu_common::Result<Identity, DecodeError> decode(std::span<const std::uint8_t> bytes) {
  // Exactly 65536 bytes still pass; 65537 are refused before any parsing.
  if (bytes.size() > kMaxBytes) {
    return zarnu_common::Err(DecodeError{"Identity longer than " + std::to_string(kMaxBytes) + " bytes", {}});
  }
  return libp2p::pb::decode<Identity>(bytes);
}

}  // namespace zarnu_protocol::keeper::identity
