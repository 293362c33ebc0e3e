#include "common/src/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <stdexcept>
#include <vector>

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

// A socket made for `owner` (the kernel gives a new socket the
// file-system uid of the thread that makes it), or for us.
FileDescriptor socket_for(int family, std::optional<uid_t> owner) {
  const auto previous = owner ? ::setfsuid(*owner) : 0;
  FileDescriptor made(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (owner) ::setfsuid(static_cast<uid_t>(previous));
  check(static_cast<bool>(made), "socket");
  return made;
}

// A listener on the loopback address of `c`, made for `owner`, and the
// address a client of `c` connects to.
struct Listening {
  FileDescriptor listener;
  sockaddr_storage address{};
  socklen_t size = 0;
};

Listening listen_loopback(const Case& c, std::optional<uid_t> owner = std::nullopt) {
  Listening out{socket_for(c.listener_family, owner)};
  auto& address = out.address;
  socklen_t& size = out.size;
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
  check(::bind(out.listener.get(), reinterpret_cast<sockaddr*>(&address), size) == 0, "bind");
  check(::listen(out.listener.get(), 1) == 0, "listen");
  check(::getsockname(out.listener.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0, "getsockname");
  if (c.client_family != c.listener_family) {
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = reinterpret_cast<sockaddr_in&>(address).sin_port;
    check(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr) == 1, "inet_pton");
    std::memcpy(&address, &mapped, sizeof mapped);
    size = sizeof mapped;
  }
  return out;
}

// A client of `listening`, connected (and not yet accepted).
FileDescriptor connect_to(const Case& c, Listening& listening, std::optional<uid_t> owner = std::nullopt) {
  FileDescriptor client = socket_for(c.client_family, owner);
  check(::connect(client.get(), reinterpret_cast<sockaddr*>(&listening.address), listening.size) == 0, "connect");
  return client;
}

// `client_owner`: the user the client's socket is made for.
Connection connect_loopback(const Case& c, std::optional<uid_t> client_owner = std::nullopt) {
  auto listening = listen_loopback(c);
  FileDescriptor client = connect_to(c, listening, client_owner);
  FileDescriptor accepted(::accept4(listening.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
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

// A client asks before it sends a byte: whose is the listener that took
// its connection? The answer is there before the server accepts it.
TEST(ServerOwner, IsTheOwnerOfTheListenerThatTookTheConnection) {
  ZARNU_REQUIRE_ROOT();
  const std::optional<uid_t> owners[] = {std::nullopt, kNobody};
  for (const auto& c : kCases) {
    for (const auto owner : owners) {
      auto listening = listen_loopback(c, owner);
      const auto client = connect_to(c, listening);
      const std::string expected = "uid " + std::to_string(owner.value_or(::geteuid()));
      for (const auto source : kSources) {
        EXPECT_EQ(shown(server_owner(client.get(), source)), expected) << c.name << ", " << name_of(source);
      }
      EXPECT_EQ(shown(server_owner(client.get())), expected) << c.name;
      // Asking told the server nothing.
      FileDescriptor accepted(::accept4(listening.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char byte;
      EXPECT_EQ(::recv(accepted.get(), &byte, 1, MSG_DONTWAIT), -1) << c.name;
    }
  }
}

TEST(ServerOwner, AConnectionWhoseListenerIsGoneHasNoServerOwner) {
  for (const auto& c : kCases) {
    auto listening = listen_loopback(c);
    const auto client = connect_to(c, listening);
    FileDescriptor accepted(::accept4(listening.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    listening.listener = FileDescriptor();
    for (const auto source : kSources) {
      EXPECT_FALSE(server_owner(client.get(), source)) << c.name << ", " << name_of(source);
    }
    const auto owner = server_owner(client.get());
    ASSERT_FALSE(owner) << c.name;
    EXPECT_NE(owner.error().find("no listener at the address is listed in /proc/net/tcp"), std::string::npos)
        << owner.error();
  }
}

bool ipv6_loopback() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor probe(context);
  boost::system::error_code ec;
  probe.open(boost::asio::ip::tcp::v6(), ec);
  if (!ec) probe.bind({boost::asio::ip::address_v6::loopback(), 0}, ec);
  return !ec;
}

// Both loopback addresses at one port, or the address that is taken.
TEST(ListenOnBoth, HoldsOnePortOnBothLoopbacksOrNamesTheTakenOne) {
  if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  namespace ip = boost::asio::ip;
  using tcp = ip::tcp;
  boost::asio::io_context context;
  const auto listening = [&](tcp::acceptor& ipv4, tcp::acceptor& ipv6) {
    return ipv4.is_open() && ipv6.is_open() && ipv4.local_endpoint().port() == ipv6.local_endpoint().port();
  };
  {
    // Any free port: the same on both, again and again.
    std::vector<std::pair<tcp::acceptor, tcp::acceptor>> held;
    for (int i = 0; i < 20; ++i) {
      held.emplace_back(tcp::acceptor(context), tcp::acceptor(context));
      auto& [ipv4, ipv6] = held.back();
      ASSERT_TRUE(listen_on_both(ipv4, ipv6, 0, 8)) << i;
      EXPECT_TRUE(listening(ipv4, ipv6)) << i;
      EXPECT_TRUE(ipv6.local_endpoint().address().is_loopback());
    }
  }
  struct Taken {
    const char* name;
    ip::address taken;
  };
  const Taken cases[] = {{"127.0.0.1 taken", ip::address_v4::loopback()}, {"::1 taken", ip::address_v6::loopback()}};
  for (const auto& c : cases) {
    tcp::acceptor holder(context, tcp::endpoint(c.taken, 0));
    const auto port = holder.local_endpoint().port();
    tcp::acceptor ipv4(context);
    tcp::acceptor ipv6(context);
    const auto failed = listen_on_both(ipv4, ipv6, port, 8);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().address, c.taken) << c.name;
    EXPECT_EQ(failed.error().code, boost::asio::error::address_in_use) << c.name;
    EXPECT_FALSE(ipv4.is_open()) << c.name;
    EXPECT_FALSE(ipv6.is_open()) << c.name;
    const auto worded = listen(ipv4, ipv6, port, 8);
    ASSERT_FALSE(worded) << c.name;
    EXPECT_EQ(worded.error(), "Networking or low-level protocol error: Address already in use (os error 98)");
    holder.close();
    EXPECT_TRUE(listen_on_both(ipv4, ipv6, port, 8)) << c.name;
    EXPECT_TRUE(listening(ipv4, ipv6)) << c.name;
  }
}

// At most one line a second, and the next one shown counts those held
// back.
TEST(RefusalLines, AtMostOneASecondWithACountOfTheOthers) {
  RefusalLines lines;
  const auto start = RefusalLines::Clock::now();
  const auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
  struct Step {
    int ms;
    std::optional<std::string> shown;
  };
  const Step steps[] = {
      {0, "refused"},
      {10, std::nullopt},
      {999, std::nullopt},
      {1000, "refused (2 more refused connections not shown)"},
      {2500, "refused"},
      {2600, std::nullopt},
      {3600, "refused (1 more refused connection not shown)"},
  };
  for (const auto& step : steps) EXPECT_EQ(lines.shown("refused", at(step.ms)), step.shown) << step.ms;
}

}  // namespace
}  // namespace zarnu_common::loopback
