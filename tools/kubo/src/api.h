// The command layer of the HTTP RPC API: what each command takes (its
// positional argument, file argument and typed options, with Kubo's names
// and aliases) and how it answers. The HTTP server parses a request
// against the command's description, so a handler sees typed values only;
// it answers through a Responder in one of Kubo's four reply shapes, and
// throws CommandError to fail.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tools/kubo/src/dag_pb.h"
#include "tools/kubo/src/multipart.h"

namespace zarnu_kubo {

class Node;

enum class OptionType { Bool, Int64, Uint64, String };

struct OptionDef {
  std::string name;
  std::vector<std::string> aliases;
  OptionType type;
};

using OptionValue = std::variant<bool, std::int64_t, std::uint64_t, std::string>;

class Options {
 public:
  void set(const std::string& name, OptionValue value) { values_[name] = std::move(value); }
  bool has(const std::string& name) const { return values_.count(name) > 0; }
  bool flag(const std::string& name, bool fallback) const;
  std::optional<std::int64_t> int64(const std::string& name) const;
  std::optional<std::uint64_t> uint64(const std::string& name) const;
  std::optional<std::string> text(const std::string& name) const;

 private:
  std::map<std::string, OptionValue> values_;
};

struct Request {
  std::vector<std::string> args;
  Options options;
  // The multipart body, for commands that take file data.
  MultipartReader* files = nullptr;
};

class Responder {
 public:
  virtual ~Responder() = default;
  // One JSON value (files/stat, key/gen, name/publish...).
  virtual void value(const nlohmann::ordered_json& value) = 0;
  // A stream of JSON values, one per line (add, files/rm failures).
  virtual void emit(const nlohmann::ordered_json& value) = 0;
  // Raw bytes of a known total length (cat).
  virtual void begin_bytes(std::uint64_t length) = 0;
  virtual void bytes(BytesView data) = 0;
  // An empty reply (files/write, files/rm).
  virtual void nothing() = 0;
};

using Handler = std::function<void(Node&, Request&, Responder&)>;

struct CommandSpec {
  std::string path;  // "files/write"
  std::string arg;   // name of the positional argument, "" when none
  bool arg_required = false;
  std::string file_arg;  // name of the file argument, "" when none
  std::vector<OptionDef> options;
  Handler run;
};

// Every command the node serves.
const std::vector<CommandSpec>& command_table();

// Commands by area (each in its own file).
void add_content_commands(std::vector<CommandSpec>& table);
void add_files_commands(std::vector<CommandSpec>& table);
void add_name_commands(std::vector<CommandSpec>& table);

}  // namespace zarnu_kubo
