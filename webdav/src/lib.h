// The WebDAV front end: the client's file tree served over WebDAV on
// 127.0.0.1 at the configured port, started and stopped by the commands
// webdav_daemon_start and webdav_daemon_stop.
//
// Webdav holds the one request handler of the process (over PeerFs and the
// client's files handle), the stop slot and the port. Clones share the
// handler and the slot, so both commands act on the same server. The
// server never starts by itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/src/commands.h"
#include "common/src/config.h"
#include "protocol/src/lib.h"
#include "webdav/src/dav/handler.h"
#include "webdav/src/http/server.h"

namespace zarnu_webdav {

namespace daemon {
struct StopSlot;
}  // namespace daemon

class Webdav {
 public:
  Webdav(std::shared_ptr<const dav::Handler> handler, std::uint16_t port, server::Settings settings);

  // Adds webdav_daemon_start, then webdav_daemon_stop.
  boost::asio::awaitable<void> register_commands(const zarnu_common::commands::Commands& commands) const;

  const std::shared_ptr<const dav::Handler>& dav_handler() const { return dav_handler_; }
  const std::shared_ptr<daemon::StopSlot>& stop_sender() const { return stop_sender_; }
  std::uint16_t port() const { return port_; }
  const server::Settings& settings() const { return settings_; }

 private:
  std::shared_ptr<const dav::Handler> dav_handler_;
  std::shared_ptr<daemon::StopSlot> stop_sender_;
  std::uint16_t port_;
  server::Settings settings_;
};

class WebdavBuilder {
 public:
  // Keeps only the WebDAV port.
  WebdavBuilder config(zarnu_common::config::Config config) && {
    port_ = config.webdav.port;
    return std::move(*this);
  }
  WebdavBuilder protocol(zarnu_protocol::Protocol protocol) && {
    protocol_ = std::move(protocol);
    return std::move(*this);
  }
  // The HTTP server's settings; the defaults unless a test shortens them.
  WebdavBuilder settings(server::Settings settings) && {
    settings_ = settings;
    return std::move(*this);
  }

  // The handler over a PeerFs on the protocol's files handle; the rest of
  // the protocol part is released. A builder without protocol or port
  // ends the process with status 101 (start-up always sets both).
  Webdav build() &&;

 private:
  std::optional<zarnu_protocol::Protocol> protocol_;
  std::optional<std::uint16_t> port_;
  server::Settings settings_;
};

}  // namespace zarnu_webdav
