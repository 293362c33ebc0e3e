#include "daemon/src/daemon.h"

#include <cstdlib>

namespace zarnu::daemon {

boost::asio::awaitable<Daemon> DaemonBuilder::build() && {
  // Start-up always sets every part; an incomplete builder is a programming
  // error.
  if (!port_) std::abort();
  co_return Daemon{*port_};
}

std::shared_ptr<rpc::JsonRpc> into_rpc(Daemon) { return std::make_shared<rpc::JsonRpc>(); }

}  // namespace zarnu::daemon
