/*
 * Starts a child process with its input and output redirected, collects what it prints, and sends
 * HTTP and JSON-RPC requests to a port on the loopback address. The constructor forks, then a
 * reader thread appends the output to a string under a lock and signals a condition variable, on
 * which wait_for_output and wait_exit sleep. The string and its closed flag are the state shared
 * between the threads. The call_method overload that takes a daemon joins both halves: it posts a
 * request, then waits for the matching output line.
 */
#include "tests/blackbox/daemon_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/build_paths.h"
#include "tests/support/child_environment.h"
#include "tests/support/file_content.h"
#include "tests/support/other_user.h"

namespace zarnu::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using zarnu_common::FileDescriptor;

std::string config_text(const Ports& ports) {
  return "{\"protocol\":{\"keeper_port\":" + std::to_string(ports.keeper) +
         "},\"daemon\":{\"port\":" + std::to_string(ports.daemon) +
         "},\"webdav\":{\"port\":" + std::to_string(ports.webdav) + "}}\n";
}

namespace {

// Both ends of a new pipe: {read, write}.
std::pair<FileDescriptor, FileDescriptor> make_pipe() {
  int ends[2];
  // The close-on-exec flag keeps the raw pipe ends out of the executed program; the copies that
  // dup2 makes on descriptors 0 to 2 do not inherit the flag and stay open.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

}  // namespace

DaemonProcess::DaemonProcess(const std::filesystem::path& working_dir, Options options) {
  // Input is a pipe in terminal mode too; only the output side changes.
  auto [child_in, input] = make_pipe();
  FileDescriptor child_out;
  if (options.terminal) {
    int master, slave;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    output_fd_ = FileDescriptor(master);
    child_out = FileDescriptor(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  } else {
    std::tie(output_fd_, child_out) = make_pipe();
  }
  zarnu::testing::ChildEnvironment environment(options.env);
  std::string program = zarnu_build::kDaemonProgram;
  if (options.uid) {
    // The build tree may lie in a folder that no other account may enter.
    program_dir_.emplace();
    program = copy_program_for_every_account(zarnu_build::kDaemonProgram, program_dir_->path()).string();
  }
  // argv points into program, so that string must stay alive and unchanged until execve. It is
  // built before the fork, which leaves the child little to do before execve.
  char* const argv[] = {program.data(), nullptr};
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(child_in.get(), STDIN_FILENO);
    ::dup2(child_out.get(), STDOUT_FILENO);
    ::dup2(child_out.get(), STDERR_FILENO);
    // The user changes before chdir, so the directory is entered with that user's rights. A
    // failure here exits with 126, a failed chdir or execve with 127, and wait_exit returns those
    // numbers.
    if (options.uid && !become_user(*options.uid)) ::_exit(126);
    if (::chdir(working_dir.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv, environment.envp());
    ::_exit(127);
  }
  // Only the child keeps its ends: the daemon must see the end of its input
  // once close_input runs, and the reader the end of the output once the
  // daemon is gone.
  child_in = FileDescriptor();
  child_out = FileDescriptor();
  input_ = std::move(input);
  reader_ = std::thread([this] { read_output(output_fd_.get()); });
}

DaemonProcess::~DaemonProcess() {
  // Once a status is stored the pid has been reaped and may belong to another process, so no
  // signal is sent then.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  close_input();
  // The join must come before the members are destroyed: the reader uses the lock, the condition
  // variable and the output string.
  if (reader_.joinable()) reader_.join();
}

void DaemonProcess::read_output(int fd) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The lock is taken after read returns, so a blocked read never holds up output() or the
    // waiting methods.
    std::lock_guard guard(lock_);
    if (n <= 0) {  // a pseudo-terminal reports EIO once the child is gone
      output_closed_ = true;
      changed_.notify_all();
      return;
    }
    output_.append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
}

void DaemonProcess::write_input(const std::string& text) {
  // A daemon that stopped reading shows in what the test waits for next.
  (void)zarnu_common::write_all(input_.get(), text);
}

void DaemonProcess::close_input() { input_ = FileDescriptor(); }

bool DaemonProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout, std::size_t count) {
  const auto holds = [&] {
    std::size_t found = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" is
    // found twice in "aaa".
    for (auto at = output_.find(text); at != std::string::npos && found < count; at = output_.find(text, at + 1)) {
      ++found;
    }
    return found >= count;
  };
  std::unique_lock guard(lock_);
  // A closed output also ends the wait, since no more text can come; holds() then decides, so text
  // in the last chunk still counts.
  return changed_.wait_for(guard, timeout, [&] { return holds() || output_closed_; }) && holds();
}

std::string DaemonProcess::output() {
  std::lock_guard guard(lock_);
  return output_;
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls return the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL, signal 9, gives -9.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      // Let the reader see the end of the output.
      std::unique_lock guard(lock_);
      changed_.wait_for(guard, std::chrono::seconds(5), [&] { return output_closed_; });
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool DaemonProcess::start_serving() {
  write_input("y\n");
  return wait_for_output("Listening on ");
}

HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body, const std::map<std::string, std::string>& headers) {
  asio::io_context context;
  beast::tcp_stream stream(context);
  stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  // Every HTTP/1.1 request names its host; a test may name another.
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  // Sets Content-Length from the body, so it must follow the body's assignment.
  request.prepare_payload();
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  http::read(stream, buffer, parser);
  HttpAnswer answer;
  answer.status = parser.get().result_int();
  answer.body = parser.get().body();
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // When a header name repeats, the last value replaces the earlier ones.
    answer.headers[name] = std::string(field.value());
  }
  return answer;
}

HttpAnswer rpc_post(std::uint16_t port, const std::string& body) {
  return http_request(port, "POST", "/", body,
                      {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Content-Type", "application/json"}});
}

std::string call_method(std::uint16_t port, const std::string& method, const nlohmann::json& record) {
  nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
  // A null record leaves params out; {"a":1} is sent as {"param":{"a":1}}.
  if (!record.is_null()) request["params"] = nlohmann::json{{"param", record}};
  const auto answer = rpc_post(port, request.dump());
  const auto reply = nlohmann::json::parse(answer.body);
  if (!reply.contains("result")) return "Error: " + reply.dump();
  const auto& result = reply["result"];
  if (result.contains("Success")) return "Success";
  if (result.contains("Failure")) return "Failure: " + result["Failure"].get<std::string>();
  return result.dump();
}

std::string call_method(DaemonProcess& daemon, std::uint16_t port, const std::string& method,
                        const nlohmann::json& record) {
  const std::string last_line = "Command: " + method + "   Output: ";
  // Counted before the request: with two such lines already printed, the wait below needs a third,
  // so an old line cannot satisfy it.
  const std::string before = daemon.output();
  std::size_t seen = 0;
  for (auto at = before.find(last_line); at != std::string::npos; at = before.find(last_line, at + 1)) ++seen;
  const std::string answer = call_method(port, method, record);
  if (!daemon.wait_for_output(last_line, std::chrono::seconds(60), seen + 1)) {
    ADD_FAILURE() << "no line \"" << last_line << "\" after the answer " << answer;
  }
  return answer;
}

}  // namespace zarnu::testing
