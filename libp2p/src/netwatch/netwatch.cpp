/*
 * Follows the host's interface addresses through a Linux rtnetlink socket and turns changes into
 * AddressUp and AddressDown events. create() subscribes and reads the present state with dump(),
 * then starts follow(), which waits for notices, lets drain() and apply() update the link and
 * address tables, and has report() queue the difference. Consumers take events with next_event()
 * or poll_event(), and addresses() gives the current view. The tables and the queue are used
 * without a lock. expand() uses such a list to replace an unspecified listen address with concrete
 * ones.
 */
#include "libp2p/src/netwatch/netwatch.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

namespace libp2p::netwatch {

namespace asio = boost::asio;

namespace {

error_code last_error() { return {errno, boost::system::system_category()}; }

// How long a dump may take before the kernel is taken not to answer.
constexpr int kDumpWaitMs = 2000;

// Link-local IPv6 addresses are left out, as are those still in duplicate address detection or
// that failed it. They stay in raw_ with their flags, so a later notice that clears the tentative
// flag makes the address appear as new.
bool counts(const boost::asio::ip::address& address, std::uint32_t flags) {
  if (address.is_v6()) {
    if (address.to_v6().is_link_local()) return false;
    if (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) return false;
  }
  return true;
}

}  // namespace

IoResult<std::shared_ptr<NetWatch>> NetWatch::create(asio::any_io_executor executor) {
  // The socket must be non-blocking: drain() learns from EAGAIN that the queue is empty.
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return Err(last_error());
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Subscribing before the dump closes the gap between them: a change made during the dump is
  // queued on this socket and not lost.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // The error is saved first because close() may overwrite errno. From the constructor on,
    // socket_ owns the descriptor; until then it is closed by hand.
    auto ec = last_error();
    ::close(fd);
    return Err(ec);
  }
  auto watch = std::make_shared<NetWatch>(executor, fd);
  if (auto ec = watch->dump()) return Err(ec);
  // The first dump has already filled the tables, so addresses present at the start produce no
  // events; a caller reads them with addresses().
  asio::co_spawn(executor, watch->follow(watch), asio::detached);
  return watch;
}

NetWatch::NetWatch(asio::any_io_executor executor, int fd) : socket_(executor, fd), notifier_(executor) {}

NetWatch::~NetWatch() = default;

// May be called repeatedly. Closing the socket cancels the wait in follow(), and the notification
// wakes a consumer in next_event().
void NetWatch::close() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  socket_.close(ignored);
  notifier_.notify();
}

InterfaceAddresses NetWatch::addresses() const {
  InterfaceAddresses out;
  for (const auto& [key, raw] : raw_) {
    auto link = links_.find(key.first);
    // An address counts only while its link is known and up. Taking a link down therefore removes
    // its addresses from the view even if they remain in raw_.
    if (link == links_.end() || !(link->second.flags & IFF_UP) || !counts(raw.address, raw.flags)) continue;
    out.push_back(InterfaceAddress{key.first, link->second.name, raw.address, raw.prefix_length,
                                   (link->second.flags & IFF_LOOPBACK) != 0,
                                   (link->second.flags & IFF_MULTICAST) != 0});
  }
  return out;
}

// Events queued before close() are still delivered; nullopt comes only once the watch is closed
// and the queue is empty.
Awaitable<std::optional<Event>> NetWatch::next_event() {
  while (events_.empty() && !closed_) co_await notifier_.wait();
  co_return poll_event();
}

std::optional<Event> NetWatch::poll_event() {
  if (events_.empty()) return std::nullopt;
  Event event = std::move(events_.front());
  events_.pop_front();
  return event;
}

error_code NetWatch::dump() {
  links_.clear();
  raw_.clear();
  // Links and addresses are asked for one after the other, since sequence_ and dump_done_ track a
  // single dump at a time.
  for (std::uint16_t type : {RTM_GETLINK, RTM_GETADDR}) {
    dump_error_ = {};
    if (auto ec = request_dump(type)) return ec;
    if (auto ec = drain(true)) return ec;
    if (dump_error_) return dump_error_;
  }
  return {};
}

error_code NetWatch::request_dump(std::uint16_t type) {
  struct {
    nlmsghdr header;
    union {
      ifinfomsg link;
      ifaddrmsg address;
    } body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(ifaddrmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // The new number marks which DONE or ERROR message ends this dump; one left over from an
  // abandoned dump has an older number and is not mistaken for it.
  request.header.nlmsg_seq = ++sequence_;
  dump_done_ = false;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t n = ::sendto(socket_.native_handle(), &request, request.header.nlmsg_len, 0,
                         reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (n >= 0) return {};
    if (errno != EINTR) return last_error();
  }
}

// With until_done it reads until the current dump ends, otherwise until the socket has nothing
// more. Both modes apply whatever arrives, so change notices mixed in with dump replies are
// handled too.
error_code NetWatch::drain(bool until_done) {
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  for (;;) {
    ssize_t n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        // Notices were dropped: what we hold may be stale, so read it all
        // again (a dump under way is given up and asked for anew). The
        // caller reports the difference.
        return dump();
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return last_error();
      if (!until_done || dump_done_) return {};
      pollfd wait{socket_.native_handle(), POLLIN, 0};
      // The limit applies to each wait for data and not to the dump as a whole; each message
      // received starts it again.
      int ready = ::poll(&wait, 1, kDumpWaitMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return make_error_code(asio::error::timed_out);
      continue;
    }
    apply(buffer.data(), static_cast<std::size_t>(n));
    if (until_done && dump_done_) return {};
  }
}

void NetWatch::apply(const void* data, std::size_t size) {
  // Signed on purpose: NLMSG_NEXT subtracts the aligned length, which can take the remainder below
  // zero, and NLMSG_OK then ends the loop.
  int left = static_cast<int>(size);
  for (auto* h = static_cast<const nlmsghdr*>(data); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_seq == sequence_ && (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR)) {
      dump_done_ = true;
      if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const int error = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        // The kernel sends errno values negated, so the sign is turned. Zero is a plain
        // acknowledgement and leaves dump_error_ clear.
        if (error != 0) dump_error_ = error_code(-error, boost::system::system_category());
      }
      continue;
    }
    switch (h->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) break;
        auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        const auto index = static_cast<unsigned>(info->ifi_index);
        if (h->nlmsg_type == RTM_DELLINK) {
          links_.erase(index);
          // Addresses are keyed by interface index first, so those of a removed link go with it
          // and cannot attach to a later link that gets the same index.
          std::erase_if(raw_, [&](const auto& entry) { return entry.first.first == index; });
          break;
        }
        // Creates the link or updates it in place. The name changes only if the message carries
        // one, so a notice without it keeps the old name.
        Link& link = links_[index];
        link.flags = info->ifi_flags;
        int attributes = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* a = IFLA_RTA(info); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
          if (a->rta_type == IFLA_IFNAME) {
            // The attribute normally includes the terminating NUL; strnlen drops it and never
            // reads past the payload.
            link.name.assign(static_cast<const char*>(RTA_DATA(a)),
                             ::strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
          }
        }
        break;
      }
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) break;
        auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) break;
        RawAddress raw;
        raw.prefix_length = info->ifa_prefixlen;
        // The header has room for only 8 flag bits. When the message has an IFA_FLAGS attribute,
        // its full 32-bit value replaces this one below.
        raw.flags = info->ifa_flags;
        std::optional<asio::ip::address> local, address;
        int attributes = static_cast<int>(IFA_PAYLOAD(h));
        for (auto* a = IFA_RTA(info); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
          const auto* bytes = static_cast<const unsigned char*>(RTA_DATA(a));
          // Stays empty when the payload size does not fit the family, so attributes of other
          // kinds are not read as addresses.
          std::optional<asio::ip::address> value;
          if (info->ifa_family == AF_INET && RTA_PAYLOAD(a) == 4) {
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), bytes, 4);
            value = asio::ip::address_v4(b);
          } else if (info->ifa_family == AF_INET6 && RTA_PAYLOAD(a) == 16) {
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), bytes, 16);
            value = asio::ip::address_v6(b);
          }
          if (a->rta_type == IFA_LOCAL) local = value;
          if (a->rta_type == IFA_ADDRESS) address = value;
          if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) == 4) std::memcpy(&raw.flags, bytes, 4);
        }
        // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the far
        // end's on a point-to-point link.
        auto own = local ? local : address;
        if (!own) break;
        raw.address = *own;
        // The key uses the interface's own address in both the add and the delete case, so a
        // delete finds the entry the add made. A repeated add overwrites it with the new flags and
        // prefix length.
        AddressKey key{static_cast<unsigned>(info->ifa_index), own->to_string()};
        if (h->nlmsg_type == RTM_DELADDR) {
          raw_.erase(key);
        } else {
          raw_[key] = raw;
        }
        break;
      }
      default: break;
    }
  }
}

// Compares the view before a drain with the one after it. Downs are queued before ups, so an entry
// that no longer compares equal shows as its old form going down and then its new form coming up.
void NetWatch::report(const InterfaceAddresses& before) {
  auto now = addresses();
  auto in = [](const InterfaceAddresses& list, const InterfaceAddress& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
  };
  bool changed = false;
  for (const auto& a : before) {
    if (!in(now, a)) {
      events_.push_back(AddressDown{a});
      changed = true;
    }
  }
  for (const auto& a : now) {
    if (!in(before, a)) {
      events_.push_back(AddressUp{a});
      changed = true;
    }
  }
  if (changed) notifier_.notify();
}

// The shared_ptr parameter lives in the coroutine frame and keeps the object alive while the loop
// runs. The loop ends through close() or an error, so dropping the other pointers does not stop
// it.
Awaitable<void> NetWatch::follow(std::shared_ptr<NetWatch> /*alive*/) {
  while (!closed_) {
    auto [ec] =
        co_await socket_.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec || closed_) break;
    // The snapshot must precede drain(), which changes the tables and may even clear them for a
    // new dump. Only the net result is reported: an address that comes and goes within one drain
    // gives no event.
    auto before = addresses();
    if (drain(false)) break;
    report(before);
  }
  // Also reached after an error, so that a consumer waiting in next_event() wakes and gets nullopt
  // once the queue is used up.
  close();
}

// Only the first component is replaced; the rest is copied. An all-zero ip4 address with tcp/4001
// over two IPv4 interfaces and one IPv6 gives two results, both with tcp/4001. With no interface
// of the right family the result is empty.
std::vector<Multiaddr> expand(const Multiaddr& listen, const InterfaceAddresses& interfaces) {
  if (!is_unspecified(listen)) return {listen};
  const bool v4 = listen.components()[0].protocol() == Protocol::Ip4;
  std::vector<Multiaddr> out;
  for (const auto& i : interfaces) {
    if (i.address.is_v4() != v4) continue;
    std::vector<Component> parts = listen.components();
    parts[0] = v4 ? Component::ip4(i.address.to_v4().to_bytes()) : Component::ip6(i.address.to_v6().to_bytes());
    Multiaddr expanded(std::move(parts));
    // The same address may sit on several interfaces, and the interface is not part of the result,
    // so equal results are merged.
    if (std::find(out.begin(), out.end(), expanded) == out.end()) out.push_back(std::move(expanded));
  }
  return out;
}

// Looks at the leading component alone: it must be ip4 or ip6 with all bytes zero. A true result
// also guarantees that components()[0] exists, which expand() relies on.
bool is_unspecified(const Multiaddr& address) {
  const auto& parts = address.components();
  if (parts.empty()) return false;
  const auto protocol = parts[0].protocol();
  if (protocol != Protocol::Ip4 && protocol != Protocol::Ip6) return false;
  for (auto b : parts[0].value()) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace libp2p::netwatch
