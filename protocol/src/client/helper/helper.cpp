#include "protocol/src/client/helper/helper.h"

#include <algorithm>

#include "common/src/random.h"
#include "libp2p/src/base58.h"
#include "libp2p/src/keys.h"

namespace zarnu_protocol::client::helper {

Result<Key32> base58_to_bytes(std::string_view text) {
  // 32 bytes never take more than 44 characters, so a longer text cannot be
  // an id; it is not decoded (decoding is quadratic in the length), but its
  // first bad character is still reported as the decoder would.
  constexpr std::size_t kLongestId = 64;
  if (text.size() > kLongestId) {
    using libp2p::base58::Error;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c > 127) return zarnu_common::Err(Error{Error::Kind::NonAsciiCharacter, '\0', i});
      if (libp2p::base58::kAlphabet.find(text[i]) == std::string_view::npos) {
        return zarnu_common::Err(Error{Error::Kind::InvalidCharacter, text[i], i});
      }
    }
    return zarnu_common::Err(error::Error::data_conversion());
  }
  auto bytes = libp2p::base58::decode(text);
  if (!bytes) return zarnu_common::Err(bytes.error());
  if (bytes->size() != 32) return zarnu_common::Err(error::Error::data_conversion());
  Key32 out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

groupcred::Aci aci_from_secret(const Key32& secret) {
  // A 32-byte seed always makes a key.
  const auto key = libp2p::Ed25519PrivateKey::from_seed(secret);
  groupcred::Aci aci{};
  std::copy_n(key->public_bytes().begin(), aci.size(), aci.begin());
  return aci;
}

Key32 generate_secret() { return zarnu_common::random_array<32>(); }

}  // namespace zarnu_protocol::client::helper
