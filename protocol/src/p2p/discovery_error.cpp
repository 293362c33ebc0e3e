/*
 * Formats a Boost error code's own message behind a fixed tag.
 */
#include "protocol/src/p2p/discovery_error.h"

namespace zarnu_protocol::p2p::error {

std::string discovery_text(const boost::system::error_code& io) { return "[E31002] " + io.message(); }

}  // namespace zarnu_protocol::p2p::error
