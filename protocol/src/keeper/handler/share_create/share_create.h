// What share creation hands the keeper of its own node: a direct call in
// the same process, never a message on the wire, so it has no place in the
// request kinds of "/zarnu/0.1.0".
#pragma once

#include <cstdint>
#include <vector>

namespace zarnu_protocol::keeper::handler {

struct ShareCreateRequest {
  // The compact byte form of the new share's group public parameters.
  std::vector<std::uint8_t> share;
  // The compact byte form of the creator's uid ciphertext in that share.
  std::vector<std::uint8_t> uid;
};

}  // namespace zarnu_protocol::keeper::handler
