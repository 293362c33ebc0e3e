// The error of setting up local discovery: the interface watch or an mDNS
// socket could not be made. Its text is "[E31002] " followed by the I/O
// error's text; the connection error and the keeper daemon error show it
// unchanged, like the other transport errors (E310xx).
//
// Kept in a file of its own beside the transport error, which it joins as
// one more variant.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace zarnu_protocol::p2p::error {

std::string discovery_text(const boost::system::error_code& io);

}  // namespace zarnu_protocol::p2p::error
