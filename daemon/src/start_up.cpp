#include "daemon/src/start_up.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "common/src/config.h"
#include "common/src/console.h"
#include "common/src/os_error.h"
#include "common/src/own_files.h"
#include "daemon/src/daemon.h"
#include "daemon/src/daemon_rpc.h"
#include "daemon/src/jsonrpc.h"
#include "daemon/src/rpc_server.h"
#include "protocol/src/lib.h"
#include "webdav/src/lib.h"

namespace zarnu {

namespace asio = boost::asio;
namespace console = zarnu_common::console;

asio::awaitable<error::Error> run() {
  console::log(console::Tag::Daemon, "Zarnu v0.1.0");

  if (::chdir(".") != 0)
    co_return error::Error{error::Error::Kind::Io, "[E10000] " + zarnu_common::os_error_text(errno)};

  auto config = zarnu_common::config::Config::load();
  if (!config) co_return error::Error{error::Error::Kind::Config, config.error().text()};

  // Before anything opens it: what an earlier version left open to other
  // accounts is closed, and served as before.
  const auto closing = zarnu_common::own_files::close_earlier_state();
  if (!closing.line.empty()) {
    if (closing.failed) {
      console::alarm(console::Tag::Daemon, closing.line);
    } else {
      console::log(console::Tag::Daemon, closing.line);
    }
  }

  auto ipfs = zarnu_ipfs::IpfsBuilder().build();
  auto protocol = zarnu_protocol::ProtocolBuilder().config(*config).ipfs(ipfs).build();
  auto webdav = zarnu_webdav::WebdavBuilder().config(*config).protocol(protocol).build();
  daemon::Daemon daemon = co_await daemon::DaemonBuilder()
                              .port(config->daemon.port)
                              .ipfs(std::move(ipfs))
                              .protocol(std::move(protocol))
                              .webdav(std::move(webdav))
                              .build();

  auto executor = co_await asio::this_coro::executor;
  const auto port = daemon.port();
  auto server = rpc::RpcServer::bind(executor, port);
  if (!server) co_return error::Error{error::Error::Kind::Rpc, "[E10001] " + server.error()};
  console::log(console::Tag::Daemon, "Listening on 127.0.0.1:" + std::to_string(port));
  (*server)->start(co_await daemon::into_rpc(std::move(daemon)));

  // Serve for ever, holding the server.
  asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
  while (true) co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace zarnu
