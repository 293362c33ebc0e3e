// The object behind the JSON-RPC interface, assembled once at start-up.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "daemon/src/jsonrpc.h"

namespace zarnu::daemon {

struct Daemon {
  std::uint16_t port = 0;
};

class DaemonBuilder {
 public:
  DaemonBuilder port(std::uint16_t value) && {
    port_ = value;
    return std::move(*this);
  }
  boost::asio::awaitable<Daemon> build() &&;

 private:
  std::optional<std::uint16_t> port_;
};

// The daemon as the JSON-RPC method table.
std::shared_ptr<rpc::JsonRpc> into_rpc(Daemon daemon);

}  // namespace zarnu::daemon
