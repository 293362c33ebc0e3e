/*
 * Forwards encoding and decoding of the two wire messages to the libp2p protobuf helpers, fixing
 * the template argument so that callers need not name it.
 */
#include "protocol/src/p2p/messages.h"

namespace zarnu_protocol::p2p {

Bytes encode(const Request& request) { return libp2p::pb::encode(request); }
Bytes encode(const Response& response) { return libp2p::pb::encode(response); }

zarnu_common::Result<Request, DecodeError> decode_request(BytesView bytes) {
  return libp2p::pb::decode<Request>(bytes);
}

zarnu_common::Result<Response, DecodeError> decode_response(BytesView bytes) {
  return libp2p::pb::decode<Response>(bytes);
}

}  // namespace zarnu_protocol::p2p
