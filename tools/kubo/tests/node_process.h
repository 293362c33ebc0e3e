// Test harness for the `ipfs` binary: temporary folders, running its
// command line, a daemon started on a free port and stopped with SIGKILL,
// and a raw HTTP client that shows status, headers, the decoded body and
// the trailer exactly as the server sent them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/file_content.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

namespace zarnu_kubo::testing {

using zarnu::testing::free_port;
using zarnu::testing::read_file;
using zarnu::testing::TempDir;
using zarnu::testing::write_file;

struct CliResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the binary with `args` in `cwd`, extra environment `env`.
CliResult run_cli(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                  const std::map<std::string, std::string>& env = {});

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // chunked encoding removed
  std::map<std::string, std::string> trailers;
  bool chunked = false;
  std::string header(const std::string& name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

struct HttpRequest {
  std::string method = "POST";
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

HttpReply http_call(std::uint16_t port, const HttpRequest& request);

// A multipart/form-data body with one part per (field name, file name or
// nothing, bytes).
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
};
std::pair<std::string, std::string> multipart(const std::vector<Part>& parts);  // content type, body

// A node: its repository under `dir`/repo, initialised on construction,
// with its own API port. The daemon runs between start() and kill().
class Node {
 public:
  explicit Node(std::filesystem::path dir, std::map<std::string, std::string> env = {});
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  void start();
  void kill();
  std::uint16_t port() const { return port_; }
  // The daemon's process, for tests that pause it.
  pid_t pid() const { return pid_; }
  const std::filesystem::path& repo() const { return repo_; }
  std::string output() const;

  // POST /api/v0/<command>?<query> with an optional multipart body.
  HttpReply post(const std::string& command_and_query, const std::vector<Part>& parts = {}) const;
  // add of one unnamed part: the CID.
  std::string add(const std::string& data) const;
  std::string cat(const std::string& path) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path repo_;
  std::map<std::string, std::string> env_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Deterministic bytes: the ChaCha20 key stream under sha256(seed) and a
// zero nonce (the generator Kubo's own tests use for their CIDs).
std::string chacha_bytes(std::size_t size, const std::string& seed);

}  // namespace zarnu_kubo::testing
