/*
 * Gives the transport error values their texts and supplies the one category object that their
 * error codes refer to. The category calls the lookup function when a message is asked for, and
 * falls back to a general text when it returns null.
 */
#include "libp2p/src/transport/errors.h"

namespace libp2p::transport {

namespace {

const char* describe(int value) {
  // There is no default case, so a compiler that checks enum switches can point out a new value
  // without a text. A number outside the enum, such as 13, falls through to null.
  switch (static_cast<Errc>(value)) {
    case Errc::protocol_violation: return "protocol violation";
    case Errc::message_too_large: return "message too large";
    case Errc::protocol_not_supported: return "protocol not supported";
    case Errc::handshake_failed: return "noise handshake failed";
    case Errc::decryption_failed: return "noise frame failed to decrypt";
    case Errc::peer_id_mismatch: return "remote peer id mismatch";
    case Errc::timeout: return "negotiation timed out";
    case Errc::stream_reset: return "stream reset";
    case Errc::session_closed: return "session closed";
    case Errc::window_exceeded: return "receive window exceeded";
    case Errc::too_many_streams: return "too many streams";
    case Errc::unsupported_address: return "unsupported address";
  }
  return nullptr;
}

}  // namespace

const boost::system::error_category& category() {
  static const TextCategory instance("libp2p.transport", describe, "unknown transport error");
  return instance;
}

}  // namespace libp2p::transport
