/*
 * Runs the node program as a child process and talks to its HTTP API over plain sockets. A Node
 * sets up its repository through run_cli, rewrites the configuration to use its own port, then
 * starts the daemon and waits for a line in its output file. Calls such as add and cat go through
 * post, which builds the request, and http_call, which opens a new connection for each one and
 * parses the raw reply. The process id is the state that start, kill and the destructor share, and
 * requests need a daemon started first.
 */
#include "tools/kubo/tests/node_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/build_paths.h"
#include "tests/support/child_environment.h"

namespace zarnu_kubo::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Returns as soon as the child is forked, and the caller must reap the pid with waitpid. A failed
// chdir or execve shows up only as exit status 127. The child changes folder before it opens the
// logs, so a relative out or err would be taken from cwd.
pid_t spawn(const std::vector<std::string>& args, const fs::path& cwd, const std::map<std::string, std::string>& env,
            const fs::path& out, const fs::path& err) {
  // Everything the child needs is made before the fork: the test process
  // has other threads, and the child may only make calls that take no lock
  // (no allocation) until it runs the program.
  std::string binary = zarnu_build::kNodeProgram;
  // argv needs writable char pointers, so it points into this copy, which must stay unchanged
  // until the fork.
  std::vector<std::string> copy = args;
  std::vector<char*> argv{binary.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  zarnu::testing::ChildEnvironment environment(
      std::map<std::string, std::optional<std::string>>(env.begin(), env.end()));

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    // Appending keeps earlier text: daemon.err collects the errors of each run, while start()
    // removes daemon.out.
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::execve(binary.c_str(), argv.data(), environment.envp());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

CliResult run_cli(const std::vector<std::string>& args, const fs::path& cwd,
                  const std::map<std::string, std::string>& env) {
  // With files instead of pipes, the child can write any amount while the parent just waits for it
  // to end.
  TempDir logs;
  const pid_t pid = spawn(args, cwd, env, logs.path() / "out", logs.path() / "err");
  int status = 0;
  ::waitpid(pid, &status, 0);
  CliResult result;
  // -1 means that a signal ended the program, so it can't be confused with an exit code.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read_file(logs.path() / "out");
  result.err = read_file(logs.path() / "err");
  return result;
}

std::string HttpReply::header(const std::string& name) const {
  // The keys were lowered while parsing, so name must be given in lower case. A missing header and
  // an empty one both give "".
  const auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

namespace {

// The unsigned char parameter matters: tolower is undefined for negative char values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// "Name: value" lines up to an empty line, from `at`.
std::map<std::string, std::string> read_fields(const std::string& raw, std::size_t& at) {
  std::map<std::string, std::string> fields;
  while (true) {
    const auto eol = raw.find("\r\n", at);
    if (eol == std::string::npos) throw std::runtime_error("truncated reply");
    const std::string line = raw.substr(at, eol - at);
    // Moves past the line even when it is the empty one, so the caller's position ends at the
    // first byte after the block.
    at = eol + 2;
    if (line.empty()) break;
    const auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // A repeated field keeps only its last value.
    fields[lower(line.substr(0, colon))] = value;
  }
  return fields;
}

}  // namespace

HttpReply http_call(std::uint16_t port, const HttpRequest& request) {
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  std::string text = request.method + " " + request.target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : request.headers) {
    text += k + ": " + v + "\r\n";
    // A Host given by the caller, in any letter case, replaces the default one.
    has_host = has_host || lower(k) == "host";
  }
  if (!has_host) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Connection: close asks the server to end the connection after its reply, which is what ends
  // the read below.
  text += "Connection: close\r\nContent-Length: " + std::to_string(request.body.size()) + "\r\n\r\n";
  text += request.body;
  asio::write(socket, asio::buffer(text));
  std::string raw;
  boost::system::error_code ec;
  // End of file is the normal end here and arrives as an error code; without ec the call would
  // throw.
  asio::read(socket, asio::dynamic_buffer(raw), ec);
  // An interim "100 Continue" comes before the reply.
  std::size_t at = 0;
  while (raw.compare(at, 12, "HTTP/1.1 100") == 0) at = raw.find("\r\n\r\n", at) + 4;
  HttpReply reply;
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and is three characters long.
  reply.status = std::stoi(raw.substr(at + 9, 3));
  at = raw.find("\r\n", at) + 2;
  reply.headers = read_fields(raw, at);
  if (lower(reply.header("transfer-encoding")) == "chunked") {
    reply.chunked = true;
    while (true) {
      const auto eol = raw.find("\r\n", at);
      // Sizes are hexadecimal: a line "1a" announces 26 bytes. stoul stops at the first other
      // character, so an extension after ";" is ignored.
      const std::size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
      at = eol + 2;
      if (size == 0) break;
      reply.body += raw.substr(at, size);
      // The extra 2 skips the line break that follows the chunk's data.
      at += size + 2;
    }
    reply.trailers = read_fields(raw, at);
  } else {
    reply.body = raw.substr(at);
  }
  return reply;
}

std::pair<std::string, std::string> multipart(const std::vector<Part>& parts) {
  // The boundary is fixed, so a part's data must not contain it.
  const std::string boundary = "kubo-test-boundary-7d1a";
  std::string body;
  for (const auto& part : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    // No file name leaves the attribute out, whereas an empty one is sent as filename="".
    if (part.filename) body += "; filename=\"" + *part.filename + "\"";
    body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + part.data + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, body};
}

Node::Node(fs::path dir, std::map<std::string, std::string> env)
    : dir_(std::move(dir)), repo_(dir_ / "repo"), env_(std::move(env)) {
  fs::create_directories(dir_);
  const auto init = run_cli({"--repo-dir", "repo", "init"}, dir_, env_);
  if (init.status != 0) throw std::runtime_error("init failed: " + init.err);
  // Each node gets its own API port and no public bootstrap peers, as a
  // test does with a real Kubo too.
  auto config = nlohmann::ordered_json::parse(read_file(repo_ / "config"));
  // Chosen once per Node, so the address stays the same over restarts.
  port_ = free_port();
  config["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/" + std::to_string(port_);
  config["Bootstrap"] = nlohmann::ordered_json::array();
  write_file(repo_ / "config", config.dump(2));
}

Node::~Node() { kill(); }

void Node::start() {
  kill();
  // A ready line left from an earlier run would otherwise end the wait below at once.
  fs::remove(dir_ / "daemon.out");
  pid_ = spawn({"--repo-dir", "repo", "daemon"}, dir_, env_, dir_ / "daemon.out", dir_ / "daemon.err");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (output().find("Daemon is ready") == std::string::npos) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process is already reaped, so its id must be forgotten or a later kill() could hit an
      // unrelated process.
      pid_ = -1;
      throw std::runtime_error("daemon ended: " + read_file(dir_ / "daemon.err"));
    }
    // pid_ stays set here, so kill() or the destructor still ends the slow daemon.
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("daemon not ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Node::kill() {
  // Does nothing when no daemon runs, so start() and the destructor can call it freely. Waiting
  // after the signal makes sure the old process is gone before a new one uses the same repository
  // and port.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::string Node::output() const { return read_file(dir_ / "daemon.out"); }

// The text goes into the request line as it is, so callers percent-encode it themselves, as in
// "%2Fipns%2F" for "/ipns/".
HttpReply Node::post(const std::string& command_and_query, const std::vector<Part>& parts) const {
  HttpRequest request;
  request.target = "/api/v0/" + command_and_query;
  if (!parts.empty()) {
    auto [type, body] = multipart(parts);
    request.headers.emplace_back("Content-Type", type);
    request.body = std::move(body);
  }
  return http_call(port_, request);
}

std::string Node::add(const std::string& data) const {
  const auto reply = post("add?", {{"path", std::nullopt, data}});
  if (reply.status != 200) throw std::runtime_error("add failed: " + reply.body);
  return reply.json().at("Hash").get<std::string>();
}

std::string Node::cat(const std::string& path) const {
  const auto reply = post("cat?arg=" + path);
  if (reply.status != 200) throw std::runtime_error("cat failed: " + reply.body);
  return reply.body;
}

std::string chacha_bytes(std::size_t size, const std::string& seed) {
  unsigned char key[crypto_hash_sha256_BYTES];
  // The digest is 32 bytes, exactly a ChaCha20 key. With one seed, a shorter size gives a prefix
  // of a longer one.
  crypto_hash_sha256(key, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  std::string out(size, '\0');
  const unsigned char nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
  crypto_stream_chacha20_ietf(reinterpret_cast<unsigned char*>(out.data()), size, nonce, key);
  return out;
}

}  // namespace zarnu_kubo::testing
