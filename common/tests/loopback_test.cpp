#include "common/src/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "common/src/file_descriptor.h"
#include "tests/support/other_user.h"

namespace zarnu_common::loopback {
namespace {

using zarnu::testing::kNobody;

TEST(Loopback, AuthoritiesAndOrigins) {
  struct Case {
    const char* value;
    bool authority;  // as a Host
    bool origin;     // as an Origin
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true, false},
      {"127.0.0.1", true, false},
      {"LocalHost:8080", true, false},
      {"[::1]:8080", true, false},
      {"[::1]", true, false},
      {"127.0.0.1:8081", false, false},
      {"evil.example:8080", false, false},
      {"127.0.0.1.evil.example:8080", false, false},
      {"http://127.0.0.1:8080", false, true},
      {"HTTPS://localhost:8080", false, true},
      {"http://[::1]:8080/page", false, true},
      {"http://127.0.0.1:9", false, false},
      // Without a port an origin is on its scheme's own port, not ours.
      {"http://localhost", false, false},
      {"http://127.0.0.1/page", false, false},
      {"https://[::1]", false, false},
      {"http://evil.example", false, false},
      {"null", false, false},
      {"file://", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_authority(c.value, 8080), c.authority) << c.value;
    EXPECT_EQ(local_origin(c.value, 8080), c.origin) << c.value;
  }
  EXPECT_TRUE(local_origin("http://localhost", 80));
  EXPECT_TRUE(local_origin("https://127.0.0.1", 443));
  EXPECT_FALSE(local_origin("https://127.0.0.1", 80));
}

// A loopback connection that the test makes: the client's socket and the
// one its listener accepted.
struct Connection {
  FileDescriptor client;
  FileDescriptor accepted;
};

struct Case {
  const char* name;
  int listener_family;
  // An IPv6 client of an IPv4 listener connects to ::ffff:127.0.0.1, and
  // its socket is listed among the IPv6 ones.
  int client_family;
};

const Case kCases[] = {
    {"IPv4", AF_INET, AF_INET},
    {"IPv6", AF_INET6, AF_INET6},
    {"IPv6 client of IPv4", AF_INET, AF_INET6},
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// `client_owner`: the user the client's socket is made for. The kernel
// gives a new socket the file-system uid of the thread that makes it.
Connection connect_loopback(const Case& c, std::optional<uid_t> client_owner = std::nullopt) {
  FileDescriptor listener(::socket(c.listener_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  check(static_cast<bool>(listener), "socket");
  sockaddr_storage address{};
  socklen_t size = 0;
  if (c.listener_family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    size = sizeof a;
  }
  check(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) == 0, "bind");
  check(::listen(listener.get(), 1) == 0, "listen");
  check(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0, "getsockname");
  if (c.client_family != c.listener_family) {
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = reinterpret_cast<sockaddr_in&>(address).sin_port;
    check(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr) == 1, "inet_pton");
    std::memcpy(&address, &mapped, sizeof mapped);
    size = sizeof mapped;
  }
  const auto previous = client_owner ? ::setfsuid(*client_owner) : 0;
  FileDescriptor client(::socket(c.client_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client_owner) ::setfsuid(static_cast<uid_t>(previous));
  check(static_cast<bool>(client), "socket");
  check(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), size) == 0, "connect");
  FileDescriptor accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  check(static_cast<bool>(accepted), "accept");
  return {std::move(client), std::move(accepted)};
}

std::string read_to_end(int fd) {
  std::string out;
  char buffer[1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string shown(const Result<uid_t, std::string>& owner) {
  return owner ? "uid " + std::to_string(*owner) : "no owner: " + owner.error();
}

const OwnerSource kSources[] = {OwnerSource::SockDiag, OwnerSource::ProcNet};

const char* name_of(OwnerSource source) { return source == OwnerSource::SockDiag ? "sock_diag" : "/proc/net"; }

TEST(PeerOwner, OurOwnConnectionsAreServed) {
  const std::string ours = "uid " + std::to_string(::geteuid());
  for (const auto& c : kCases) {
    const auto connection = connect_loopback(c);
    for (const auto source : kSources) {
      EXPECT_EQ(shown(peer_owner(connection.accepted.get(), source)), ours) << c.name << ", " << name_of(source);
      // And the other way round: the server's socket is ours too.
      EXPECT_EQ(shown(peer_owner(connection.client.get(), source)), ours) << c.name << ", " << name_of(source);
    }
    EXPECT_EQ(shown(peer_owner(connection.accepted.get())), ours) << c.name;
    EXPECT_EQ(refuse_other_users(connection.accepted.get(), "Test"), std::nullopt) << c.name;
  }
}

TEST(PeerOwner, AnotherUsersConnectionIsRefusedWithA403) {
  ZARNU_REQUIRE_ROOT();
  for (const auto& c : kCases) {
    auto connection = connect_loopback(c, kNobody);
    for (const auto source : kSources) {
      EXPECT_EQ(shown(peer_owner(connection.accepted.get(), source)), "uid 65534") << c.name << ", " << name_of(source);
    }
    EXPECT_EQ(refuse_other_users(connection.accepted.get(), "Test"),
              "Test connection of uid 65534 refused: only root is served")
        << c.name;
    connection.accepted = FileDescriptor();
    EXPECT_EQ(read_to_end(connection.client.get()),
              "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 55\r\n"
              "Connection: close\r\n\r\nOnly the user running this server and root may connect\n")
        << c.name;
  }
}

// A client that closed its socket leaves it to the kernel, which lists it
// as root's (in TIME_WAIT) or under the uid of a user who no longer holds
// it: either way its owner is unknown, and the connection is refused.
TEST(PeerOwner, AClosedPeerSocketHasNoOwner) {
  for (const auto& c : kCases) {
    auto connection = connect_loopback(c);
    connection.client = FileDescriptor();
    for (const auto source : kSources) {
      EXPECT_EQ(shown(peer_owner(connection.accepted.get(), source)), "no owner: the socket at the other end is closed")
          << c.name << ", " << name_of(source);
    }
    EXPECT_EQ(refuse_other_users(connection.accepted.get(), "Test"),
              "Test connection refused, its owner is unknown: the socket at the other end is closed")
        << c.name;
  }
  // Not a connection at all.
  FileDescriptor unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto owner = peer_owner(unconnected.get());
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().rfind("the connection is gone: ", 0), 0U) << owner.error();
}

}  // namespace
}  // namespace zarnu_common::loopback
