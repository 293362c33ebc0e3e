// webdav_daemon_stop: tells the WebDAV server to stop.
#pragma once

#include "common/src/commands.h"
#include "webdav/src/lib.h"

namespace zarnu_webdav::commands::daemon_stop {

class DaemonStop final : public zarnu_common::commands::Command {
 public:
  explicit DaemonStop(Webdav webdav) : webdav_(std::move(webdav)) {}
  std::string_view name() const override { return "webdav_daemon_stop"; }
  // Ignores any parameter.
  boost::asio::awaitable<zarnu_common::commands::CommandResult> execute(
      const zarnu_common::commands::Param* param) const override;

 private:
  Webdav webdav_;
};

}  // namespace zarnu_webdav::commands::daemon_stop
