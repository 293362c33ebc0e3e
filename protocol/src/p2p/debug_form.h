// The one-line debug form of a protobuf message, as an event loop's console
// lines print requests and responses:
//   Pull { permissions: Some(Permissions { share: [1, 2, 3], presentation: [4, 5] }), action: 2, timestamp: 300, batch:
//   1 }
// The message name, then every field in field-number order; a message type
// without fields is its bare name. Bytes are lists of decimal values,
// strings quoted and escaped, lists bracketed; a nested message and a field
// with presence print as Some(..) or None; a oneof prints under its own name
// as Some(Kind(value)) or None, Kind being the member's name in upper camel
// case. Works for any generated message; callable from any thread.
#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace zarnu_protocol::p2p {

std::string debug_form(const google::protobuf::Message& message);

}  // namespace zarnu_protocol::p2p
