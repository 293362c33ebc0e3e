// Credential: an auth credential for the member behind the connection. Any
// caller whose peer id carries an ed25519 key gets one: the keeper does not
// know, and must not learn, which member asks.
#include <algorithm>

#include "protocol/src/keeper/handler/handler.h"
#include "protocol/src/keeper/handler/support.h"

namespace zarnu_protocol::keeper::handler {

Result<groupcred::Aci> aci_from_peer_id(const libp2p::PeerId& peer) {
  // A peer id is a multihash: a hash code and a digest length (one byte
  // each for the identity and sha2-256 codes of peer ids), then the digest,
  // which for an identity multihash is the key's protobuf itself.
  const auto bytes = peer.to_bytes();
  const auto digest = libp2p::BytesView(bytes).subspan(std::min<std::size_t>(2, bytes.size()));
  auto key = libp2p::PublicKey::decode(digest);
  if (!key) return Err(Error::key_decoding(key.error()));
  if (key->type() != libp2p::KeyType::Ed25519) return Err(Error::peer_id());
  groupcred::Aci aci;
  std::copy_n(key->data().begin(), aci.size(), aci.begin());
  return aci;
}

Handler::Reply<Handler::Response> Handler::handle_credential_request(libp2p::PeerId peer) const {
  log_request("Credential");
  auto guard = co_await state_->lock.read();
  const auto randomness = helper::randomness_bytes();
  const auto day = clock_.redemption_day();
  auto aci = aci_from_peer_id(peer);
  if (!aci) co_return Err(std::move(aci).error());
  const auto issued = state_->state.server_secret_params.issue(randomness, *aci, day);
  guard.release();
  Response response;
  response.mutable_credential()->set_content(support::text(issued.serialize()));
  co_return response;
}

}  // namespace zarnu_protocol::keeper::handler
