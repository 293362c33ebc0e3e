// Errors of the transport stack (TCP, multistream-select, Noise, yamux) as
// `boost::system::error_code`s of one category, so that they travel with
// Asio's own I/O errors on the network path, which never throws.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <type_traits>

namespace libp2p::transport {

enum class Errc {
  protocol_violation = 1,  // the peer broke the framing or the rules of a protocol
  message_too_large,       // a multistream message or a frame over its limit
  protocol_not_supported,  // multistream-select: the peer answered "na" to every proposal
  handshake_failed,        // Noise: decryption, key or signature failure
  decryption_failed,       // Noise: a transport frame that does not authenticate
  peer_id_mismatch,        // Noise: the remote proved another peer id than the one dialled
  timeout,                 // the negotiation did not finish in time
  stream_reset,            // yamux: the stream was reset by either side
  session_closed,          // yamux: the session ended (closed, go-away, transport error)
  window_exceeded,         // yamux: the peer sent more than the receive window
  too_many_streams,        // yamux: the stream limit of the session is reached
  unsupported_address,     // the address cannot be dialled or listened on by TCP
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }

// Boost's category base has a protected destructor without `virtual`; a
// category is one static instance, never deleted through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// An error category of the libp2p stack: its name, and the message of
// each value from `describe` (null for a value it does not know, which
// gets `unknown`).
class TextCategory final : public boost::system::error_category {
 public:
  using Describe = const char* (*)(int value);
  TextCategory(const char* name, Describe describe, const char* unknown)
      : name_(name), describe_(describe), unknown_(unknown) {}
  const char* name() const noexcept override { return name_; }
  std::string message(int value) const override {
    const char* text = describe_(value);
    return text != nullptr ? text : unknown_;
  }

 private:
  const char* name_;
  Describe describe_;
  const char* unknown_;
};
#pragma GCC diagnostic pop

}  // namespace libp2p::transport

template <>
struct boost::system::is_error_code_enum<libp2p::transport::Errc> : std::true_type {};
