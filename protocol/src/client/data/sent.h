// Rows of client_sent: the vid of every version that a push of this member
// collected, and so may have sent. A push records what it collects in the
// transaction that collects it, before its first request leaves, whether
// or not the keeper then takes what it sends; nothing removes a row.
// Members keep the first content they get under a vid, so content flushed
// over a recorded version goes into a new one (files::entries::update),
// wherever the file has moved since and whatever the clock says.
//
// Stores from before the record kept only a push mark per share (a row of
// client_sync under kPushMark: the newest stamp a push collected) and the
// shares' sync times. The first open by this code records every version
// those covered, once: a version stamped at or before any share's mark,
// and one flushed no later than the start of the last push of a share
// that holds the file.
#pragma once

#include <string>

#include "common/src/sqlite.h"
#include "protocol/src/client/data/error.h"

namespace zarnu_protocol::client::data::sent {

// Creates client_sent where it is missing and, in the same transaction,
// fills it from what the store kept before it; a store that has it is
// left as it is.
Result<Unit> init();

// Records that a push collected version `vid` (once: a vid recorded
// already stays as it is), on the caller's connection.
zarnu_common::sqlite::Result<Unit> record(zarnu_common::sqlite::Connection& c, const std::string& vid);

}  // namespace zarnu_protocol::client::data::sent
