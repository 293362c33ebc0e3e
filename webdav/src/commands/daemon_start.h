// webdav_daemon_start: binds the WebDAV server's socket and serves.
#pragma once

#include "common/src/commands.h"
#include "webdav/src/lib.h"

namespace zarnu_webdav::commands::daemon_start {

class DaemonStart final : public zarnu_common::commands::Command {
 public:
  explicit DaemonStart(Webdav webdav) : webdav_(std::move(webdav)) {}
  std::string_view name() const override { return "webdav_daemon_start"; }
  // Ignores any parameter.
  boost::asio::awaitable<zarnu_common::commands::CommandResult> execute(
      const zarnu_common::commands::Param* param) const override;

 private:
  Webdav webdav_;
};

}  // namespace zarnu_webdav::commands::daemon_start
