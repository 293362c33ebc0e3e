// The daemon's start-up: banner, working directory, configuration,
// assembly of the components and the JSON-RPC server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

namespace zarnu {

namespace error {

// A start-up failure; its text is the one console line the user sees.
// OwnFiles: the working directory, or what the daemon keeps there, is not
// safe for its keys ("[E10002]"); Sqlite: SQLite cannot be made to create
// its files for the user alone ("[E10003]").
struct Error {
  enum class Kind { Config, Io, Rpc, OwnFiles, Sqlite };
  Kind kind;
  std::string text;
};

}  // namespace error

// Prints the banner, assembles the components and serves. Returns only
// with an error: after a successful start it waits for ever.
boost::asio::awaitable<error::Error> run();

}  // namespace zarnu
