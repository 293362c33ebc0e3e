#include "protocol/src/keeper/identity/identity.h"

namespace zarnu_protocol::keeper::identity {

std::vector<std::uint8_t> encode(const Identity& identity) { return libp2p::pb::encode(identity); }

zarnu_common::Result<Identity, DecodeError> decode(std::span<const std::uint8_t> bytes) {
  return libp2p::pb::decode<Identity>(bytes);
}

}  // namespace zarnu_protocol::keeper::identity
