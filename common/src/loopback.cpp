#include "common/src/loopback.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/src/ascii.h"
#include "common/src/file_descriptor.h"
#include "common/src/os_error.h"

namespace zarnu_common::loopback {

using ascii::iequals;

namespace {

// A socket by its own end and its remote end (all zero for a listener), as
// the kernel lists it: addresses in network byte order (4 bytes of IPv4,
// 16 of IPv6), ports in host order.
struct SocketId {
  int family = AF_UNSPEC;
  std::array<std::uint8_t, 16> own{};
  std::array<std::uint8_t, 16> remote{};
  std::uint16_t own_port = 0;
  std::uint16_t remote_port = 0;

  std::size_t address_size() const { return family == AF_INET ? 4 : 16; }
};

// What the kernel tells of a socket: who made it and its inode, which is
// 0 when no process holds it (any more, or yet), its uid then no owner's.
struct ListedSocket {
  uid_t uid;
  std::uint64_t inode;
};

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool mapped(const std::array<std::uint8_t, 16>& address) {
  return std::memcmp(address.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

// The socket `fd` itself.
Result<SocketId, std::string> socket_of(int fd) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t local_size = sizeof local;
  socklen_t remote_size = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0) {
    return Err("the connection is gone: " + os_error_text(errno));
  }
  SocketId ours;
  ours.family = local.ss_family;
  if (local.ss_family == AF_INET && remote.ss_family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in&>(remote);
    std::memcpy(ours.own.data(), &l.sin_addr, 4);
    std::memcpy(ours.remote.data(), &r.sin_addr, 4);
    ours.own_port = ntohs(l.sin_port);
    ours.remote_port = ntohs(r.sin_port);
  } else if (local.ss_family == AF_INET6 && remote.ss_family == AF_INET6) {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
    std::memcpy(ours.own.data(), &l.sin6_addr, 16);
    std::memcpy(ours.remote.data(), &r.sin6_addr, 16);
    ours.own_port = ntohs(l.sin6_port);
    ours.remote_port = ntohs(r.sin6_port);
  } else {
    return Err(std::string("not a TCP/IP connection"));
  }
  return ours;
}

// The socket at the other end of a connection: the one whose own end is
// our remote end and whose remote end is us.
SocketId peer_of(const SocketId& ours) { return {ours.family, ours.remote, ours.own, ours.remote_port, ours.own_port}; }

// The listener that took a connection we made: the socket whose own end is
// our remote end and that has no remote end. An IPv4 address that an IPv6
// socket of ours reached as ::ffff:a.b.c.d is looked up as IPv4, as the
// kernel looked it up for our handshake.
SocketId listener_of(const SocketId& ours) {
  SocketId id{ours.family, ours.remote, {}, ours.remote_port, 0};
  if (ours.family == AF_INET6 && mapped(ours.remote)) {
    id.family = AF_INET;
    id.own = {};
    std::memcpy(id.own.data(), ours.remote.data() + 12, 4);
  }
  return id;
}

// One exact lookup of the socket `id`.
Result<ListedSocket, std::string> ask_sock_diag(const SocketId& id) {
  const auto failed = [](int error) { return Err("sock_diag: " + os_error_text(error)); };
  FileDescriptor channel(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!channel) return failed(errno);
  constexpr std::uint32_t kSequence = 1;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = kSequence;
  inet_diag_req_v2& request = query.request;
  request.sdiag_family = static_cast<std::uint8_t>(id.family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0U;
  request.id.idiag_sport = htons(id.own_port);
  request.id.idiag_dport = htons(id.remote_port);
  std::memcpy(request.id.idiag_src, id.own.data(), id.address_size());
  std::memcpy(request.id.idiag_dst, id.remote.data(), id.address_size());
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(channel.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return failed(errno);
  }
  // The kernel answers an exact lookup while it takes the request, so the
  // answer is there already: a server thread never waits here.
  std::array<char, 8192> answer;
  const ssize_t received = ::recv(channel.get(), answer.data(), answer.size(), MSG_DONTWAIT);
  if (received < 0) return failed(errno);
  const auto size = static_cast<std::size_t>(received);
  constexpr std::size_t kHeaderSize = NLMSG_ALIGN(sizeof(nlmsghdr));
  std::size_t at = 0;
  while (at + sizeof(nlmsghdr) <= size) {
    nlmsghdr header;
    std::memcpy(&header, answer.data() + at, sizeof header);
    if (header.nlmsg_len < kHeaderSize || header.nlmsg_len > size - at) break;
    const char* payload = answer.data() + at + kHeaderSize;
    const std::size_t payload_size = header.nlmsg_len - kHeaderSize;
    if (header.nlmsg_seq == kSequence) {
      if (header.nlmsg_type == NLMSG_ERROR && payload_size >= sizeof(nlmsgerr)) {
        nlmsgerr error;
        std::memcpy(&error, payload, sizeof error);
        return failed(-error.error);
      }
      if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && payload_size >= sizeof(inet_diag_msg)) {
        inet_diag_msg found;
        std::memcpy(&found, payload, sizeof found);
        if (found.id.idiag_sport == request.id.idiag_sport && found.id.idiag_dport == request.id.idiag_dport) {
          return ListedSocket{found.idiag_uid, found.idiag_inode};
        }
      }
    }
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
  return Err(std::string("sock_diag: no answer about the socket"));
}

// An address and port as /proc/net/tcp and tcp6 write them: each 32-bit
// word of the address as this machine reads it, then the port, in hex.
std::string proc_net_form(const std::uint8_t* address, std::size_t size, std::uint16_t port) {
  std::string out;
  for (std::size_t i = 0; i < size; i += 4) {
    std::uint32_t word;
    std::memcpy(&word, address + i, 4);
    out += fmt::format("{:08X}", word);
  }
  return out + fmt::format(":{:04X}", port);
}

// The line of `table` for the socket at `own` whose remote end is `remote`
// (both in proc_net_form). Its columns: sl, local, remote, st, tx:rx,
// tr:when, retrnsmt, uid, timeout, inode.
Result<std::optional<ListedSocket>, std::string> find_in_table(const char* table, const std::string& own,
                                                               const std::string& remote) {
  std::ifstream lines(table);
  if (!lines) return Err(std::string("cannot read ") + table + ": " + os_error_text(errno));
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    std::istringstream columns(line);
    std::string slot, local_column, remote_column, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(columns >> slot >> local_column >> remote_column >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (local_column != own || remote_column != remote) continue;
    ListedSocket found{};
    const auto number = [](const std::string& text, auto& value) {
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      return error == std::errc() && end == text.data() + text.size();
    };
    if (!number(uid, found.uid) || !number(inode, found.inode)) {
      return Err(std::string("an unreadable line in ") + table);
    }
    return std::optional<ListedSocket>(found);
  }
  return std::optional<ListedSocket>();
}

struct Table {
  const char* path;
  std::string own, remote;
};

// The first of `tables` that lists its socket.
Result<ListedSocket, std::string> search(const std::vector<Table>& tables, std::string_view missing) {
  std::string searched;
  for (const auto& table : tables) {
    auto found = find_in_table(table.path, table.own, table.remote);
    if (!found) return Err(std::move(found.error()));
    if (*found) return **found;
    if (searched.find(table.path) == std::string::npos) {
      searched += (searched.empty() ? "" : " and ") + std::string(table.path);
    }
  }
  return Err(std::string(missing) + searched);
}

// An IPv4 end may show in either table: a dual-stack IPv6 socket lists it
// in tcp6 as ::ffff:a.b.c.d.
Result<ListedSocket, std::string> read_proc_net(const SocketId& id) {
  std::array<std::uint8_t, 16> own4{};
  std::array<std::uint8_t, 16> remote4{};
  std::array<std::uint8_t, 16> own6 = id.own;
  std::array<std::uint8_t, 16> remote6 = id.remote;
  bool has4 = false;
  if (id.family == AF_INET) {
    has4 = true;
    own4 = id.own;
    remote4 = id.remote;
    std::memcpy(own6.data(), kMappedPrefix.data(), 12);
    std::memcpy(own6.data() + 12, id.own.data(), 4);
    std::memcpy(remote6.data(), kMappedPrefix.data(), 12);
    std::memcpy(remote6.data() + 12, id.remote.data(), 4);
  } else if (mapped(id.own) && mapped(id.remote)) {
    has4 = true;
    std::memcpy(own4.data(), id.own.data() + 12, 4);
    std::memcpy(remote4.data(), id.remote.data() + 12, 4);
  }
  std::vector<Table> tables;
  if (has4) {
    tables.push_back({"/proc/net/tcp", proc_net_form(own4.data(), 4, id.own_port),
                      proc_net_form(remote4.data(), 4, id.remote_port)});
  }
  tables.push_back({"/proc/net/tcp6", proc_net_form(own6.data(), 16, id.own_port),
                    proc_net_form(remote6.data(), 16, id.remote_port)});
  return search(tables, "the connection is not listed in ");
}

// A listener's remote end is all zero; it listens on our remote address
// itself or on every address (0.0.0.0, or :: in tcp6, which may take IPv4
// too). At most one listener can hold an address and port (several with
// SO_REUSEPORT only if they are one user's), and the kernel prefers the
// exact one, as the lookup here does.
Result<ListedSocket, std::string> read_proc_net_listener(const SocketId& id) {
  constexpr std::array<std::uint8_t, 16> kNone{};
  const std::string none4 = proc_net_form(kNone.data(), 4, 0);
  const std::string none6 = proc_net_form(kNone.data(), 16, 0);
  const std::string any6 = proc_net_form(kNone.data(), 16, id.own_port);
  std::vector<Table> tables;
  if (id.family == AF_INET) {
    std::array<std::uint8_t, 16> own6{};
    std::memcpy(own6.data(), kMappedPrefix.data(), 12);
    std::memcpy(own6.data() + 12, id.own.data(), 4);
    tables = {{"/proc/net/tcp", proc_net_form(id.own.data(), 4, id.own_port), none4},
              {"/proc/net/tcp6", proc_net_form(own6.data(), 16, id.own_port), none6},
              {"/proc/net/tcp", proc_net_form(kNone.data(), 4, id.own_port), none4},
              {"/proc/net/tcp6", any6, none6}};
  } else {
    tables = {{"/proc/net/tcp6", proc_net_form(id.own.data(), 16, id.own_port), none6},
              {"/proc/net/tcp6", any6, none6}};
  }
  return search(tables, "no listener at the address is listed in ");
}

Result<uid_t, std::string> owner_of(const ListedSocket& socket) {
  if (socket.inode == 0) return Err(std::string("the socket at the other end is closed"));
  return socket.uid;
}

// The owner of the socket `id`, from the diagnostics or from the tables
// that `read_tables` reads, or from both: without the diagnostics (a
// kernel built without them, a sandbox that forbids netlink) the tables
// still tell, and a socket that is gone is missing from both.
Result<uid_t, std::string> owner_from(const SocketId& id,
                                      Result<ListedSocket, std::string> (*read_tables)(const SocketId&),
                                      std::optional<OwnerSource> only) {
  if (only == OwnerSource::ProcNet) {
    auto listed = read_tables(id);
    if (!listed) return Err(std::move(listed.error()));
    return owner_of(*listed);
  }
  auto found = ask_sock_diag(id);
  if (found) return owner_of(*found);
  if (only) return Err(std::move(found.error()));
  auto listed = read_tables(id);
  if (!listed) return Err(found.error() + "; " + listed.error());
  return owner_of(*listed);
}

// Sent in one go without waiting: a new connection's send buffer has room
// for it, and a refused client is never waited for.
void answer_forbidden(int fd, std::string_view reason) {
  const std::string body = std::string(reason) + "\n";
  const std::string answer = fmt::format(
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      body.size(), body);
  (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

bool local_authority(std::string_view authority, std::uint16_t port) {
  std::string_view host = authority;
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    if (authority.substr(colon + 1) != std::to_string(port)) return false;
    host = authority.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "[::1]" || iequals(host, "localhost");
}

bool host_count_allowed(unsigned version, std::size_t hosts) { return version < 11 ? hosts <= 1 : hosts == 1; }

bool local_origin(std::string_view value, std::uint16_t port) {
  struct Scheme {
    std::string_view prefix;
    std::uint16_t default_port;
  };
  for (const Scheme scheme : {Scheme{"http://", 80}, Scheme{"https://", 443}}) {
    if (value.size() > scheme.prefix.size() && iequals(value.substr(0, scheme.prefix.size()), scheme.prefix)) {
      std::string_view authority = value.substr(scheme.prefix.size());
      authority = authority.substr(0, authority.find('/'));
      // An origin without a port is one on the scheme's own port: a page
      // served from http://localhost is not ours unless we are on port 80.
      const auto colon = authority.rfind(':');
      const bool has_port = colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos;
      if (!has_port && port != scheme.default_port) return false;
      return local_authority(authority, port);
    }
  }
  return false;
}

Status<ListenError> listen_on_both(boost::asio::ip::tcp::acceptor& ipv4, boost::asio::ip::tcp::acceptor& ipv6,
                                   std::uint16_t port, int backlog) {
  using boost::asio::ip::tcp;
  namespace ip = boost::asio::ip;
  const auto close_both = [&] {
    boost::system::error_code ignored;
    ipv4.close(ignored);
    ipv6.close(ignored);
  };
  const auto open = [&](tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(ip::v6_only(true), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    return ec;
  };
  // A port the system chose for IPv4 may be taken on ::1: a few more tries
  // find one free on both.
  constexpr int kTries = 16;
  for (int attempt = 0;; ++attempt) {
    const tcp::endpoint endpoint4(ip::address_v4::loopback(), port);
    if (auto ec = open(ipv4, endpoint4)) {
      close_both();
      return Err(ListenError{endpoint4.address(), ec});
    }
    const tcp::endpoint endpoint6(ip::address_v6::loopback(), ipv4.local_endpoint().port());
    auto ec = open(ipv6, endpoint6);
    if (ec == boost::asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available) {
      // No IPv6 loopback here: nobody can listen on ::1 either.
      boost::system::error_code ignored;
      ipv6.close(ignored);
      break;
    }
    if (ec == boost::asio::error::address_in_use && port == 0 && attempt + 1 < kTries) {
      close_both();
      continue;
    }
    if (ec) {
      close_both();
      return Err(ListenError{endpoint6.address(), ec});
    }
    break;
  }
  for (auto* acceptor : {&ipv4, &ipv6}) {
    if (!acceptor->is_open()) continue;
    boost::system::error_code ec;
    acceptor->listen(backlog, ec);
    if (ec) {
      boost::system::error_code ignored;
      const auto address = acceptor->local_endpoint(ignored).address();
      close_both();
      return Err(ListenError{address, ec});
    }
  }
  return Unit{};
}

Status<std::string> listen(boost::asio::ip::tcp::acceptor& ipv4, boost::asio::ip::tcp::acceptor& ipv6,
                           std::uint16_t port, int backlog) {
  auto listening = listen_on_both(ipv4, ipv6, port, backlog);
  if (!listening) {
    return Err("Networking or low-level protocol error: " + os_error_text(listening.error().code.value()));
  }
  return Unit{};
}

namespace {

Result<uid_t, std::string> peer_owner_from(int fd, std::optional<OwnerSource> source) {
  const auto ours = socket_of(fd);
  if (!ours) return Err(ours.error());
  return owner_from(peer_of(*ours), read_proc_net, source);
}

Result<uid_t, std::string> server_owner_from(int fd, std::optional<OwnerSource> source) {
  const auto ours = socket_of(fd);
  if (!ours) return Err(ours.error());
  return owner_from(listener_of(*ours), read_proc_net_listener, source);
}

}  // namespace

Result<uid_t, std::string> peer_owner(int fd) { return peer_owner_from(fd, std::nullopt); }
Result<uid_t, std::string> peer_owner(int fd, OwnerSource source) { return peer_owner_from(fd, source); }
Result<uid_t, std::string> server_owner(int fd) { return server_owner_from(fd, std::nullopt); }
Result<uid_t, std::string> server_owner(int fd, OwnerSource source) { return server_owner_from(fd, source); }

std::optional<std::string> refuse_other_users(int fd, std::string_view server) {
  const uid_t us = ::geteuid();
  const auto owner = peer_owner(fd);
  if (owner && (*owner == us || *owner == 0)) return std::nullopt;
  if (!owner) {
    answer_forbidden(fd, "The owner of this connection could not be found");
    return fmt::format("{} connection refused, its owner is unknown: {}", server, owner.error());
  }
  answer_forbidden(fd, "Only the user running this server and root may connect");
  const std::string served = us == 0 ? "only root is served" : fmt::format("only uid {} and root are served", us);
  return fmt::format("{} connection of uid {} refused: {}", server, *owner, served);
}

std::optional<std::string> RefusalLines::shown(std::string line, Clock::time_point now) {
  std::lock_guard guard(lock_);
  if (last_ && now - *last_ < std::chrono::seconds(1)) {
    ++held_;
    return std::nullopt;
  }
  last_ = now;
  if (held_ > 0) {
    line += fmt::format(" ({} more refused connection{} not shown)", held_, held_ == 1 ? "" : "s");
    held_ = 0;
  }
  return line;
}

}  // namespace zarnu_common::loopback
