/*
 * Assembles the protocol part: both sets of tables first, then the keeper around its handler, then
 * the client, whose commands are later registered together. A failure ends the process, so build
 * has no error to return.
 */
#include "protocol/src/lib.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol/src/client/data/data.h"
#include "protocol/src/keeper/data/data.h"
#include "protocol/src/share_create/share_create.h"

namespace zarnu_protocol {
namespace {

[[noreturn]] void stop(const std::string& text) {
  // Written and flushed first, because _Exit runs no destructors or exit handlers and may leave
  // stdio buffers unwritten.
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

boost::asio::awaitable<void> Protocol::register_commands(const zarnu_common::commands::Commands& commands) const {
  co_await keeper_.register_commands(commands);
  co_await client_.register_commands(commands);
  co_await commands.add(std::make_unique<share_create::ShareCreateCommand>(keeper_, client_));
}

Protocol ProtocolBuilder::build() && {
  // The keeper's tables come first: the index name idx_sid then belongs to
  // keeper_pass, and the client's statement of the same name leaves it.
  auto keeper_tables = keeper::data::init();
  if (!keeper_tables) stop("[E32200] " + keeper_tables.error().text());
  auto tables = client::data::init();
  if (!tables) stop("[E30000] " + tables.error().text());
  if (!keeper_port_) stop("the protocol part needs the keeper port");
  if (!ipfs_) stop("the protocol part needs the IPFS handle");
  // Copied here and moved only in the last line, since the client takes the handle itself.
  keeper::handler::Handler handler(*ipfs_);
  // Both handler copies share one state: a name published through one is what create_share reads
  // through the other.
  keeper::Keeper keeper(keeper::daemon::Daemon(handler, *keeper_port_), handler);
  return Protocol(std::move(keeper), client::Client(std::move(*ipfs_)));
}

}  // namespace zarnu_protocol
