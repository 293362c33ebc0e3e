// Loopback is not a trust boundary: any page in the user's browser can
// send requests to our local servers, and any account on the machine can
// connect to them. These checks let a server tell its own clients from a
// page that rebound a domain name to our address (a foreign Host), from one
// that calls across origins (a foreign Origin), and from a program of
// another account (a peer socket that another user owns); and they let a
// client tell its own server from one that another account started on the
// server's port while it was stopped.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/src/result.h"

namespace zarnu_common::loopback {

// "127.0.0.1", "localhost" or "[::1]", with `port` or no port.
bool local_authority(std::string_view authority, std::uint16_t port);

// Whether a request of HTTP `version` (10, 11) names Host as often as it
// may: HTTP/1.1 exactly once, HTTP/1.0 at most once. A second Host would
// pass unchecked beside the first.
bool host_count_allowed(unsigned version, std::size_t hosts);

// An Origin (or Referer) naming one of those authorities over http or
// https, on `port` (written, or the scheme's default); "null" and every
// other origin are foreign.
bool local_origin(std::string_view value, std::uint16_t port);

// Our servers hold the IPv6 loopback [::1] at the same port as
// 127.0.0.1: a client told `localhost` (curl, rclone, davfs2) may try ::1
// first, and another account listening there would be handed its calls
// and uploads. Opens `ipv4` on 127.0.0.1:`port`, then `ipv6` on [::1] at
// the port that `ipv4` got (IPV6_V6ONLY: it takes nothing from IPv4),
// both with address reuse (a new server may bind while connections of an
// earlier one linger), listening with `backlog`. A machine without an IPv6
// loopback (no IPv6 in the kernel, or none on lo) leaves `ipv6` closed.
// Port 0 is a port free on both addresses. On failure both stay closed,
// and the error names the address that could not be held.
struct ListenError {
  boost::asio::ip::address address;
  boost::system::error_code code;
};
Status<ListenError> listen_on_both(boost::asio::ip::tcp::acceptor& ipv4, boost::asio::ip::tcp::acceptor& ipv6,
                                   std::uint16_t port, int backlog);

// The same, the error worded as our servers show it, whichever address
// was taken: "Networking or low-level protocol error: " and the system's
// text.
Status<std::string> listen(boost::asio::ip::tcp::acceptor& ipv4, boost::asio::ip::tcp::acceptor& ipv6,
                           std::uint16_t port, int backlog);

// Where the owner of a socket is asked: the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, one exact lookup of the socket's addresses and
// ports) or the tables of /proc/net/tcp and tcp6.
enum class OwnerSource { SockDiag, ProcNet };

// The user who owns the socket at the other end of `fd`, a connected TCP
// socket of a loopback connection: asked of the socket diagnostics, and of
// /proc/net where they cannot answer. A peer socket that no process holds
// any more (closed, or lingering in TIME_WAIT) has no owner: the kernel
// shows such a socket as root's. The error says why no owner was found.
// A few system calls, from any thread; made once per connection.
Result<uid_t, std::string> peer_owner(int fd);
// The same from one source alone.
Result<uid_t, std::string> peer_owner(int fd, OwnerSource source);

// The user who owns the listening socket that took the connection `fd`
// made: the check a client makes before it sends a byte to its server.
// The socket that the server will accept has no owner until the server
// takes it, so the listener is asked, as the kernel found it for our
// handshake (an exact lookup of our remote end in the diagnostics, or the
// tables of /proc/net where they cannot answer). A listener that is gone
// is an error. A few system calls, from any thread; made once per
// connection.
Result<uid_t, std::string> server_owner(int fd);
// The same from one source alone.
Result<uid_t, std::string> server_owner(int fd, OwnerSource source);

// The check each of our servers makes on a connection it has accepted,
// before it reads a byte of it: the peer socket must belong to the user
// this process runs as (its effective uid) or to root, who can read that
// user's files anyway. Nothing when the connection may be served.
// Otherwise the connection has been answered "403 Forbidden" with one
// line of reason (in HTTP/1.1, which all our servers speak first; sent
// without waiting), and the returned text is the server's console line,
// naming `server` and the refused uid, or why the owner is unknown. The
// caller writes that line, then closes the connection unread, so that a
// client which sees the end may find the line written.
std::optional<std::string> refuse_other_users(int fd, std::string_view server);

// The console lines of one server's refused connections, at most one a
// second: another account could otherwise flood the console with them,
// burying every other line. The first line after some were held back ends
// in " (N more refused connections not shown)". Callable from any thread.
class RefusalLines {
 public:
  using Clock = std::chrono::steady_clock;

  // `line` as it is to be written now, or nothing when a line was written
  // less than a second before `now`.
  std::optional<std::string> shown(std::string line, Clock::time_point now = Clock::now());

 private:
  std::mutex lock_;
  std::optional<Clock::time_point> last_;
  std::uint64_t held_ = 0;
};

}  // namespace zarnu_common::loopback
