#include "protocol/src/client/error.h"

namespace zarnu_protocol::client::error {

Error::Error(connection::error::Error e) : kind_(Kind::Connection), text_(e.text()), inner_(std::move(e)) {}
Error::Error(files::Error e) : kind_(Kind::Files), text_(e.text()), inner_(std::move(e)) {}
Error::Error(zarnu_ipfs::error::Error e) : kind_(Kind::Ipfs), text_(e.text()), inner_(std::move(e)) {}
Error::Error(data::Error e) : kind_(Kind::Data), text_("[E30000] " + e.text()), inner_(std::move(e)) {}

}  // namespace zarnu_protocol::client::error
