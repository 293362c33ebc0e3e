// The PublicKey protobuf decoder (Noise handshake payloads, identify,
// signed envelopes: keys from peers), key parsing behind it (DER for RSA
// and ECDSA, curve points), and signature verification with the input's
// tail as signature.
#include <cstdint>
#include <cstdlib>

#include "libp2p/src/keys.h"
#include "libp2p/src/peer_id.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const libp2p::BytesView bytes(data, size);
  auto key = libp2p::PublicKey::decode(bytes);
  if (key) {
    // The one deterministic form: what decodes re-encodes to the same bytes.
    const libp2p::Bytes encoded = key->encode();
    if (!std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end())) std::abort();
    const auto id = libp2p::PeerId::from_public_key(*key);
    if (!id.matches(*key)) std::abort();
    (void)key->verify(bytes.first(size / 2), bytes.subspan(size / 2));
  } else {
    (void)key.error().message();
  }
  // The same bytes as a private key message, and as a bare RSA/ECDSA body.
  (void)libp2p::Ed25519PrivateKey::decode(bytes);
  (void)libp2p::PublicKey::make(libp2p::KeyType::Ecdsa, bytes);
  return 0;
}
