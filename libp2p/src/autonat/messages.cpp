/*
 * Builds the request and the response, names the status codes and reads one framed message under
 * the size limit.
 */
#include "libp2p/src/autonat/messages.h"

namespace libp2p::autonat {

using transport::Awaitable;
using transport::IoResult;

namespace {
// Protobuf keeps bytes fields in std::string; copying by range preserves zero bytes.
std::string text(BytesView b) { return std::string(b.begin(), b.end()); }
}  // namespace

std::string_view status_name(ResponseStatus status) {
  switch (status) {
    case Message::OK: return "OK";
    case Message::E_DIAL_ERROR: return "E_DIAL_ERROR";
    case Message::E_DIAL_REFUSED: return "E_DIAL_REFUSED";
    case Message::E_BAD_REQUEST: return "E_BAD_REQUEST";
    case Message::E_INTERNAL_ERROR: return "E_INTERNAL_ERROR";
  }
  return "UNKNOWN_STATUS";
}

Message dial_request(const PeerId& peer, std::span<const Multiaddr> addresses) {
  Message message;
  message.set_type(Message::DIAL);
  // Creates the nested dial and peer parts, which the server requires even if no address follows.
  auto* info = message.mutable_dial()->mutable_peer();
  info->set_id(text(peer.to_bytes()));
  for (const auto& a : addresses) info->add_addrs(text(a.to_bytes()));
  return message;
}

Message dial_response(ResponseStatus status, const std::string& status_text, const std::optional<Multiaddr>& address) {
  Message message;
  message.set_type(Message::DIAL_RESPONSE);
  auto* response = message.mutable_dial_response();
  // Set even for OK, the zero value, because read_answer rejects a response without a status.
  response->set_status(status);
  if (!status_text.empty()) response->set_status_text(status_text);
  if (address) response->set_addr(text(address->to_bytes()));
  return message;
}

Awaitable<IoResult<Message>> read_message(transport::ByteStream& stream) {
  // Passes the awaitable on, so `stream` must outlive the caller's co_await.
  return transport::read_message<Message>(stream, kMaxMessageSize);
}

}  // namespace libp2p::autonat
