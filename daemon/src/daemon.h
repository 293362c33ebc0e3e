// The daemon: the command registry behind the JSON-RPC interface. Every
// call runs through execute_command, which logs it and turns every command
// error into the Failure output, so a call always answers with an output.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/src/commands.h"
#include "ipfs/src/ipfs.h"
#include "protocol/src/lib.h"
#include "webdav/src/lib.h"

namespace zarnu::daemon {

// The output carrying a command error's text.
class Failure final : public zarnu_common::commands::OutputRecord<Failure> {
 public:
  explicit Failure(std::string text) : text_(std::move(text)) {}
  std::string debug() const override;
  nlohmann::json value() const override { return text_; }
  std::string_view tag_name() const override { return "Failure"; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class Daemon {
 public:
  Daemon(zarnu_common::commands::Commands commands, std::uint16_t port) : commands_(std::move(commands)), port_(port) {}

  std::uint16_t port() const { return port_; }
  const zarnu_common::commands::Commands& commands() const { return commands_; }

  // Runs the named command with the parameter (owned by the call until the
  // second log line) and answers with its output or a Failure. Never fails;
  // a call abandoned while its command runs writes no second line.
  boost::asio::awaitable<std::unique_ptr<zarnu_common::commands::Output>> execute_command(
      std::string_view name, std::unique_ptr<zarnu_common::commands::Param> param) const;

 private:
  zarnu_common::commands::Commands commands_;
  std::uint16_t port_;
};

// Assembles the daemon from the components and the daemon port; each
// component registers its commands while the daemon is built: the IPFS
// node's, the protocol's, then WebDAV's two, last.
class DaemonBuilder {
 public:
  DaemonBuilder port(std::uint16_t value) && {
    port_ = value;
    return std::move(*this);
  }
  DaemonBuilder ipfs(zarnu_ipfs::Ipfs value) && {
    ipfs_ = std::move(value);
    return std::move(*this);
  }
  DaemonBuilder protocol(zarnu_protocol::Protocol value) && {
    protocol_ = std::move(value);
    return std::move(*this);
  }
  DaemonBuilder webdav(zarnu_webdav::Webdav value) && {
    webdav_ = std::move(value);
    return std::move(*this);
  }
  boost::asio::awaitable<Daemon> build() &&;

 private:
  std::optional<std::uint16_t> port_;
  std::optional<zarnu_ipfs::Ipfs> ipfs_;
  std::optional<zarnu_protocol::Protocol> protocol_;
  std::optional<zarnu_webdav::Webdav> webdav_;
};

}  // namespace zarnu::daemon
