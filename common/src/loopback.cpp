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

// The two ends of a connection as this side sees them: addresses in
// network byte order (4 bytes of IPv4, 16 of IPv6), ports in host order.
struct Ends {
  int family = AF_UNSPEC;
  std::array<std::uint8_t, 16> local{};
  std::array<std::uint8_t, 16> remote{};
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;

  std::size_t address_size() const { return family == AF_INET ? 4 : 16; }
};

// The socket at the other end as the kernel lists it. Its inode is 0 when
// no process holds it any more, and its uid is then no owner's.
struct PeerSocket {
  uid_t uid;
  std::uint64_t inode;
};

Result<Ends, std::string> ends_of(int fd) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t local_size = sizeof local;
  socklen_t remote_size = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0) {
    return Err("the connection is gone: " + os_error_text(errno));
  }
  Ends ends;
  ends.family = local.ss_family;
  if (local.ss_family == AF_INET && remote.ss_family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in&>(remote);
    std::memcpy(ends.local.data(), &l.sin_addr, 4);
    std::memcpy(ends.remote.data(), &r.sin_addr, 4);
    ends.local_port = ntohs(l.sin_port);
    ends.remote_port = ntohs(r.sin_port);
  } else if (local.ss_family == AF_INET6 && remote.ss_family == AF_INET6) {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
    std::memcpy(ends.local.data(), &l.sin6_addr, 16);
    std::memcpy(ends.remote.data(), &r.sin6_addr, 16);
    ends.local_port = ntohs(l.sin6_port);
    ends.remote_port = ntohs(r.sin6_port);
  } else {
    return Err(std::string("not a TCP/IP connection"));
  }
  return ends;
}

// One exact lookup of the peer socket: the one whose own address and port
// are our remote end and whose remote end is us.
Result<PeerSocket, std::string> ask_sock_diag(const Ends& ends) {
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
  request.sdiag_family = static_cast<std::uint8_t>(ends.family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0U;
  request.id.idiag_sport = htons(ends.remote_port);
  request.id.idiag_dport = htons(ends.local_port);
  std::memcpy(request.id.idiag_src, ends.remote.data(), ends.address_size());
  std::memcpy(request.id.idiag_dst, ends.local.data(), ends.address_size());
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
          return PeerSocket{found.idiag_uid, found.idiag_inode};
        }
      }
    }
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
  return Err(std::string("sock_diag: no answer about the connection"));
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
Result<std::optional<PeerSocket>, std::string> find_in_table(const char* table, const std::string& own,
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
    PeerSocket found{};
    const auto number = [](const std::string& text, auto& value) {
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      return error == std::errc() && end == text.data() + text.size();
    };
    if (!number(uid, found.uid) || !number(inode, found.inode)) {
      return Err(std::string("an unreadable line in ") + table);
    }
    return std::optional<PeerSocket>(found);
  }
  return std::optional<PeerSocket>();
}

// An IPv4 end may show in either table: a dual-stack IPv6 socket lists it
// in tcp6 as ::ffff:a.b.c.d.
Result<PeerSocket, std::string> read_proc_net(const Ends& ends) {
  constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const auto mapped = [&](const std::array<std::uint8_t, 16>& address) {
    return std::memcmp(address.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
  };
  std::array<std::uint8_t, 16> remote4{};
  std::array<std::uint8_t, 16> local4{};
  std::array<std::uint8_t, 16> remote6 = ends.remote;
  std::array<std::uint8_t, 16> local6 = ends.local;
  bool has4 = false;
  if (ends.family == AF_INET) {
    has4 = true;
    remote4 = ends.remote;
    local4 = ends.local;
    std::memcpy(remote6.data(), kMappedPrefix.data(), 12);
    std::memcpy(remote6.data() + 12, ends.remote.data(), 4);
    std::memcpy(local6.data(), kMappedPrefix.data(), 12);
    std::memcpy(local6.data() + 12, ends.local.data(), 4);
  } else if (mapped(ends.remote) && mapped(ends.local)) {
    has4 = true;
    std::memcpy(remote4.data(), ends.remote.data() + 12, 4);
    std::memcpy(local4.data(), ends.local.data() + 12, 4);
  }
  struct Table {
    const char* path;
    std::string own, remote;
  };
  std::vector<Table> tables;
  if (has4) {
    tables.push_back({"/proc/net/tcp", proc_net_form(remote4.data(), 4, ends.remote_port),
                      proc_net_form(local4.data(), 4, ends.local_port)});
  }
  tables.push_back({"/proc/net/tcp6", proc_net_form(remote6.data(), 16, ends.remote_port),
                    proc_net_form(local6.data(), 16, ends.local_port)});
  std::string searched;
  for (const auto& table : tables) {
    auto found = find_in_table(table.path, table.own, table.remote);
    if (!found) return Err(std::move(found.error()));
    if (*found) return **found;
    searched += (searched.empty() ? "" : " and ") + std::string(table.path);
  }
  return Err("the connection is not listed in " + searched);
}

Result<uid_t, std::string> owner_of(const PeerSocket& socket) {
  if (socket.inode == 0) return Err(std::string("the socket at the other end is closed"));
  return socket.uid;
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

Status<std::string> listen(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port, int backlog) {
  using boost::asio::ip::tcp;
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return Err("Networking or low-level protocol error: " + os_error_text(ec.value()));
  }
  return Unit{};
}

Result<uid_t, std::string> peer_owner(int fd, OwnerSource source) {
  const auto ends = ends_of(fd);
  if (!ends) return Err(ends.error());
  auto found = source == OwnerSource::SockDiag ? ask_sock_diag(*ends) : read_proc_net(*ends);
  if (!found) return Err(std::move(found.error()));
  return owner_of(*found);
}

Result<uid_t, std::string> peer_owner(int fd) {
  const auto ends = ends_of(fd);
  if (!ends) return Err(ends.error());
  auto found = ask_sock_diag(*ends);
  if (!found) {
    // Without the diagnostics (a kernel built without them, a sandbox
    // that forbids netlink) the tables still tell; a socket that is gone
    // is missing from both.
    auto listed = read_proc_net(*ends);
    if (!listed) return Err(found.error() + "; " + listed.error());
    return owner_of(*listed);
  }
  return owner_of(*found);
}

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

}  // namespace zarnu_common::loopback
