// Commands: everything the daemon can be asked to do, each known by a
// fixed name, run with an optional parameter record and answering with an
// output or a command error.
//
// A Command object is shared by all concurrent runs of its name, so
// `execute` must be safe to call from several coroutines at once. The
// registry (Commands) is read-held for the whole run of every command.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "common/src/async_lock.h"
#include "common/src/kinded_error.h"
#include "common/src/result.h"

namespace zarnu_common::commands {

// A command parameter, read from a JSON record tagged with its type name.
class Param {
 public:
  virtual ~Param() = default;
  virtual std::unique_ptr<Param> clone() const = 0;
  virtual std::type_index type() const = 0;
  // The one-line debug form, e.g. FilesLs { path: "/" }.
  virtual std::string debug() const = 0;
};

// The parameter viewed as T, or nullptr when absent or of another type.
template <typename T>
const T* param_as(const Param* param) {
  if (param == nullptr || param->type() != std::type_index(typeid(T))) return nullptr;
  return static_cast<const T*>(param);
}

// Implements the Param operations for a record type T (CRTP).
template <typename T>
class ParamRecord : public Param {
 public:
  std::unique_ptr<Param> clone() const override { return std::make_unique<T>(static_cast<const T&>(*this)); }
  std::type_index type() const override { return typeid(T); }
};

// A command result, written as {"<tag_name>": <value>}.
class Output {
 public:
  virtual ~Output() = default;
  virtual std::unique_ptr<Output> clone() const = 0;
  virtual std::string debug() const = 0;
  virtual nlohmann::json value() const = 0;
  // The value as it is written, object keys in this order. Outputs whose
  // records show their members in declared order override it; the others
  // are written as value() (keys in ascending order).
  virtual nlohmann::ordered_json ordered_value() const { return value(); }
  virtual std::string_view tag_name() const = 0;
};

template <typename T>
class OutputRecord : public Output {
 public:
  std::unique_ptr<Output> clone() const override { return std::make_unique<T>(static_cast<const T&>(*this)); }
};

// The tagged JSON text of an output, e.g. {"Success":null}. Throws
// nlohmann::json::exception when a text in it is not UTF-8.
std::string write_output(const Output& output);

// The output of commands that have nothing to report.
class Success final : public OutputRecord<Success> {
 public:
  std::string debug() const override { return "Success"; }
  nlohmann::json value() const override { return nullptr; }
  std::string_view tag_name() const override { return "Success"; }
};

enum class ErrorKind { Message, UnexpectedCommand, UnexpectedParam };

// A command error; its text is what reaches the caller.
class Error : public KindedError<ErrorKind> {
 public:
  static Error message(std::string text) { return Error(Kind::Message, std::move(text)); }
  static Error unexpected_command() { return Error(Kind::UnexpectedCommand, "[E00000] unexpected command"); }
  static Error unexpected_param() { return Error(Kind::UnexpectedParam, "[E00001] unexpected param"); }

 private:
  using KindedError::KindedError;
};

using CommandResult = Result<std::unique_ptr<Output>, Error>;

class Command {
 public:
  virtual ~Command() = default;
  virtual std::string_view name() const = 0;
  // `param` stays owned by the caller and lives until the run ends.
  virtual boost::asio::awaitable<CommandResult> execute(const Param* param) const = 0;
};

// The command registry: names to commands behind an asynchronous
// readers-writer lock. Copies share one registry.
class Commands {
 public:
  Commands();

  // Stores the command under its name, replacing an earlier one.
  boost::asio::awaitable<void> add(std::unique_ptr<Command> command) const;

  // Runs the named command, holding the read lock for its whole run.
  boost::asio::awaitable<CommandResult> execute(std::string_view name, const Param* param) const;

  // The registered names in ascending byte order.
  boost::asio::awaitable<std::vector<std::string>> names() const;

 private:
  struct State {
    AsyncRwLock lock;
    std::map<std::string, std::unique_ptr<Command>, std::less<>> commands;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zarnu_common::commands
