#include "tests/support/other_user.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "common/src/file_descriptor.h"

namespace zarnu::testing {

using zarnu_common::FileDescriptor;

std::optional<std::string> other_users_unavailable() {
  if (::geteuid() != 0) return "the tests run as uid " + std::to_string(::geteuid());
  return std::nullopt;
}

bool become_user(uid_t uid) {
  // The system calls themselves: the C library's wrappers would make every
  // thread of the process change too, which a child after fork cannot ask
  // of threads that are not there.
  return ::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setgid, uid) == 0 &&
         ::syscall(SYS_setuid, uid) == 0;
}

namespace {

// The child's part, between fork and _exit: system calls only.
[[noreturn]] void exchange_in_child(uid_t uid, const sockaddr_in& server, const std::string& request, int out) {
  if (!become_user(uid)) ::_exit(2);
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0 || ::connect(socket, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) ::_exit(3);
  // The server may refuse before it reads: what it did not take is no
  // failure of the exchange, and its answer is still there to read.
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(socket, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(socket, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(out, buffer + written, static_cast<std::size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ::_exit(4);
      written += w;
    }
  }
  ::_exit(0);
}

}  // namespace

OtherUserExchange exchange_as(uid_t uid, std::uint16_t port, const std::string& request) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  FileDescriptor from_child(ends[0]);
  FileDescriptor to_parent(ends[1]);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) exchange_in_child(uid, server, request, to_parent.get());
  to_parent = FileDescriptor();

  OtherUserExchange exchange;
  // A bound for a server that serves the child by mistake and keeps the
  // connection: the test fails on what came, instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool ended = false;
  while (!ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd readable{from_child.get(), POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(from_child.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
    } else {
      exchange.received.append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  exchange.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exchange;
}

}  // namespace zarnu::testing
