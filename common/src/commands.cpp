/*
 * Turns an output into its tagged JSON text and keeps the registry that maps names to commands.
 * Adding takes the registry's write lock, while running and listing share the read lock, so a new
 * command waits for the runs in progress.
 */
#include "common/src/commands.h"

namespace zarnu_common::commands {

namespace asio = boost::asio;

std::string write_output(const Output& output) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object[std::string(output.tag_name())] = output.ordered_value();
  return object.dump();
}

Commands::Commands() : state_(std::make_shared<State>()) {}

asio::awaitable<void> Commands::add(std::unique_ptr<Command> command) const {
  auto guard = co_await state_->lock.write();
  // The key is an owned copy of the name, made before the command is moved into the map. A
  // replaced command is destroyed here under the write lock, when no run can still be using it.
  std::string name(command->name());
  state_->commands.insert_or_assign(std::move(name), std::move(command));
}

asio::awaitable<CommandResult> Commands::execute(std::string_view name, const Param* param) const {
  auto guard = co_await state_->lock.read();
  const auto found = state_->commands.find(name);
  if (found == state_->commands.end()) co_return Err(Error::unexpected_command());
  co_return co_await found->second->execute(param);
}

asio::awaitable<std::vector<std::string>> Commands::names() const {
  auto guard = co_await state_->lock.read();
  std::vector<std::string> names;
  for (const auto& [name, command] : state_->commands) names.push_back(name);
  co_return names;
}

}  // namespace zarnu_common::commands
