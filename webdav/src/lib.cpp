#include "webdav/src/lib.h"

#include <cstdio>
#include <cstdlib>

#include "webdav/src/commands/daemon_start.h"
#include "webdav/src/commands/daemon_stop.h"
#include "webdav/src/daemon.h"

namespace zarnu_webdav {
namespace {

[[noreturn]] void stop_process(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

Webdav::Webdav(std::shared_ptr<const dav::Handler> handler, std::uint16_t port, server::Settings settings)
    : dav_handler_(std::move(handler)),
      stop_sender_(std::make_shared<daemon::StopSlot>()),
      port_(port),
      settings_(settings) {}

boost::asio::awaitable<void> Webdav::register_commands(const zarnu_common::commands::Commands& commands) const {
  co_await commands.add(std::make_unique<commands::daemon_start::DaemonStart>(*this));
  co_await commands.add(std::make_unique<commands::daemon_stop::DaemonStop>(*this));
}

Webdav WebdavBuilder::build() && {
  if (!protocol_) stop_process("the WebDAV part needs the protocol part");
  auto files = protocol_->files();
  protocol_.reset();
  if (!port_) stop_process("the WebDAV part needs its port");
  auto handler = std::make_shared<const dav::Handler>(fs::PeerFs(std::move(files)), *port_);
  return Webdav(std::move(handler), *port_, settings_);
}

}  // namespace zarnu_webdav
