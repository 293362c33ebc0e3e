// The Base58 decoder (share ids, pass ids, invite codes, peer ids from
// users and peers), and the peer-id parsers on top of it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libp2p/src/base58.h"
#include "libp2p/src/peer_id.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = libp2p::base58::decode(text);
  if (bytes) {
    // Decoding is exact: the text is the canonical encoding of its bytes.
    if (libp2p::base58::encode(*bytes) != text) std::abort();
  } else {
    (void)bytes.error().message();
  }
  auto id = libp2p::PeerId::parse(text);
  if (id) {
    auto back = libp2p::PeerId::from_bytes(id->to_bytes());
    if (!back || !(*back == *id)) std::abort();
    (void)id->to_cid_string(libp2p::multibase::Base::Base36);
    (void)id->public_key();
  } else {
    (void)id.error().message();
  }
  return 0;
}
