#include "tests/support/other_user.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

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

// Writes all of `size` bytes, or ends the child.
void send_to_parent(int out, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  for (std::size_t written = 0; written < size;) {
    const ssize_t w = ::write(out, bytes + written, size - written);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ::_exit(4);
    written += static_cast<std::size_t>(w);
  }
}

// A child process and the read end of the pipe it writes to.
struct Child {
  pid_t pid;
  FileDescriptor from_child;
};

// Runs `body(int to_parent)` in a child process: system calls only,
// ending in _exit, since the other threads of this process are not there.
template <typename Body>
Child fork_child(Body body) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  FileDescriptor from_child(ends[0]);
  FileDescriptor to_parent(ends[1]);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    body(to_parent.get());
    ::_exit(127);
  }
  return {pid, std::move(from_child)};
}

// What a child wrote until it closed its pipe, and its exit status: -1
// when it was killed after a minute without its end (a server that serves
// a child by mistake and keeps its connection fails the test on what
// came, instead of hanging it) or ended by a signal. Reaps the child.
OtherUserExchange read_to_end(Child child) {
  OtherUserExchange out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool ended = false;
  while (!ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd readable{child.from_child.get(), POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(child.from_child.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
    } else {
      out.received.append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (!ended) ::kill(child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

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
    send_to_parent(out, buffer, static_cast<std::size_t>(n));
  }
  ::_exit(0);
}

// Reads what `connection` holds now into `out`; false once it has ended.
bool pass_on(int connection, int out) {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      send_to_parent(out, buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// The child's part, between fork and _exit: system calls only. It says
// first how its bind and listen went (an int), then passes on what it
// reads, until its control pipe ends; then it takes what is still queued.
[[noreturn]] void listen_in_child(uid_t uid, const sockaddr_storage& address, socklen_t size, int control, int out) {
  int status = -1;
  if (!become_user(uid)) {
    send_to_parent(out, &status, sizeof status);
    ::_exit(2);
  }
  const int listener = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), size) != 0 || ::listen(listener, 16) != 0) {
    status = errno;
    send_to_parent(out, &status, sizeof status);
    ::_exit(0);
  }
  status = 0;
  send_to_parent(out, &status, sizeof status);
  constexpr std::size_t kMost = 32;
  std::array<pollfd, kMost + 2> watched{};
  std::size_t connections = 0;
  bool ending = false;
  while (true) {
    watched[0] = {control, POLLIN, 0};
    watched[1] = {listener, POLLIN, 0};
    const int ready = ending ? 0 : ::poll(watched.data(), 2 + connections, -1);
    if (ready < 0 && errno != EINTR) ::_exit(5);
    if (ending || (watched[0].revents & (POLLIN | POLLHUP)) != 0) ending = true;
    while (connections < kMost) {
      const int taken = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (taken < 0) break;
      watched[2 + connections++] = {taken, POLLIN, 0};
    }
    for (std::size_t i = 0; i < connections;) {
      if (!pass_on(watched[2 + i].fd, out)) {
        ::close(watched[2 + i].fd);
        watched[2 + i] = watched[2 + --connections];
      } else {
        ++i;
      }
    }
    if (ending) ::_exit(0);
  }
}

}  // namespace

OtherUserExchange exchange_as(uid_t uid, std::uint16_t port, const std::string& request) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return read_to_end(fork_child([&](int to_parent) { exchange_in_child(uid, server, request, to_parent); }));
}

ListenerAs::ListenerAs(uid_t uid, const std::string& address, std::uint16_t port) {
  sockaddr_storage where{};
  socklen_t size = 0;
  if (address.find(':') != std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in6&>(where);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) != 1) throw std::runtime_error("address " + address);
    size = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(where);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::runtime_error("address " + address);
    size = sizeof a;
  }
  int control[2];
  if (::pipe2(control, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  control_ = FileDescriptor(control[1]);
  FileDescriptor child_control(control[0]);
  auto child = fork_child([&](int to_parent) {
    // Its end of the control pipe must be the parent's alone, or the
    // child would never see it end.
    ::close(control_.get());
    listen_in_child(uid, where, size, child_control.get(), to_parent);
  });
  pid_ = child.pid;
  from_child_ = std::move(child.from_child);
  // A child that does not say within a minute counts as failed.
  pollfd readable{from_child_.get(), POLLIN, 0};
  int status = -1;
  if (::poll(&readable, 1, 60'000) == 1 && ::read(from_child_.get(), &status, sizeof status) == sizeof status) {
    error_ = status;
  }
}

ListenerAs::~ListenerAs() { end(); }

std::string ListenerAs::end() {
  if (pid_ < 0) return "";
  control_ = FileDescriptor();
  const pid_t pid = std::exchange(pid_, -1);
  return read_to_end({pid, std::move(from_child_)}).received;
}

std::vector<bool> openable_as(uid_t uid, const std::vector<std::string>& paths) {
  const auto answers = read_to_end(fork_child([&](int to_parent) {
    if (!become_user(uid)) ::_exit(2);
    for (const auto& path : paths) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      const char opened = fd >= 0 ? '1' : '0';
      if (fd >= 0) ::close(fd);
      send_to_parent(to_parent, &opened, 1);
    }
    ::_exit(0);
  }));
  if (answers.status != 0 || answers.received.size() != paths.size()) {
    throw std::runtime_error("the child of uid " + std::to_string(uid) + " did not answer for every path");
  }
  std::vector<bool> out;
  for (const char answer : answers.received) out.push_back(answer == '1');
  return out;
}

}  // namespace zarnu::testing
