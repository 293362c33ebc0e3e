/*
 * Wraps the errors of four lower layers, keeping each one's text and the typed original; only data
 * errors gain a code here.
 */
#include "protocol/src/client/error.h"

namespace zarnu_protocol::client::error {

// The base is initialised before inner_, so the text is read before e is moved from.
Error::Error(connection::error::Error e) : KindedError(Kind::Connection, e.text()), inner_(std::move(e)) {}
Error::Error(files::Error e) : KindedError(Kind::Files, e.text()), inner_(std::move(e)) {}
Error::Error(zarnu_ipfs::error::Error e) : KindedError(Kind::Ipfs, e.text()), inner_(std::move(e)) {}
Error::Error(data::Error e) : KindedError(Kind::Data, "[E30000] " + e.text()), inner_(std::move(e)) {}

}  // namespace zarnu_protocol::client::error
