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
#include "common/src/sqlite.h"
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

  // Before a byte is written here and before the node is asked for
  // anything: the daemon keeps its keys only where no other account can
  // reach or replace them, and SQLite makes its files for the user alone.
  if (auto checked = zarnu_common::own_files::check_working_directory(); !checked) {
    co_return error::Error{error::Error::Kind::OwnFiles, "[E10002] " + checked.error()};
  }
  if (auto made = zarnu_common::sqlite::make_files_for_the_user_alone(); !made) {
    co_return error::Error{error::Error::Kind::Sqlite, "[E10003] " + made.error()};
  }
  // What an earlier version left open to other accounts is closed, and
  // served as before.
  auto closing = zarnu_common::own_files::close_earlier_state();
  if (!closing) co_return error::Error{error::Error::Kind::OwnFiles, "[E10002] " + closing.error()};
  if (!closing->empty()) console::log(console::Tag::Daemon, *closing);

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
