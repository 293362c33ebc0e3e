/*
 * Makes random UUIDs as raw bytes and turns such bytes into text through Boost.
 */
#include "protocol/src/client/sender_keys/uuid.h"

#include <algorithm>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/src/random.h"

namespace zarnu_protocol::client::sender_keys {

Uuid new_uuid_v4() {
  auto uuid = zarnu_common::random_array<16>();
  // The masks keep the random low bits and set only the marker bits: 0xab becomes 0x4b here, and
  // 0xff becomes 0xbf in byte 8.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid;
}

std::string uuid_text(const Uuid& uuid) {
  boost::uuids::uuid value;
  std::copy(uuid.begin(), uuid.end(), value.begin());
  return boost::uuids::to_string(value);
}

}  // namespace zarnu_protocol::client::sender_keys
