// The credential step of a share's load: the member asks the keeper for an
// anonymous auth credential over the share's member connection (the only
// request sent under the member's own key, so the keeper issues it for
// the member's ACI), checks it against the keeper's published parameters
// for its ACI and its own today, and keeps one presentation of it in the
// `ShareState`. Every later request of the share shows that presentation
// (`Client::create_permissions`). The credential itself is not kept.
//
// Runs inside `load_share`, before the item is visible to anyone, so the
// state's write lock it takes is never contended.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "protocol/src/client/error.h"
#include "protocol/src/client/share_item.h"
#include "protocol/src/helper/clock.h"
#include "protocol/src/p2p/messages.h"

namespace zarnu_protocol::client::credential {

// `Credential` on the member connection: the keeper's response (an Error
// response for a transport failure too), or the connection error.
boost::asio::awaitable<Result<p2p::Response>> send_credential_request(const ShareItem& item);

// Error {desc}: desc unchanged. A kind other than Credential: E30006.
// Credential: logs "Handling a response Credential", then under the
// state's write lock reads the response (E30012), receives it for the
// member's ACI and today (E30011: another ACI, other keeper keys, or the
// keeper on another UTC date) and stores a fresh presentation.
boost::asio::awaitable<Result<zarnu_common::Unit>> handle_credential_response(const ShareItem& item,
                                                                              p2p::Response response,
                                                                              const helper::Clock& clock);

// The two in order.
boost::asio::awaitable<Result<zarnu_common::Unit>> load(const ShareItem& item, const helper::Clock& clock);

}  // namespace zarnu_protocol::client::credential
