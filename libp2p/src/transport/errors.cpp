#include "libp2p/src/transport/errors.h"

#include <string>

namespace libp2p::transport {

namespace {

// Boost's category base has a protected destructor without `virtual`; the
// one instance below is never deleted through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "libp2p.transport"; }
  std::string message(int value) const override {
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
    return "unknown transport error";
  }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& category() {
  static const Category instance;
  return instance;
}

}  // namespace libp2p::transport
