// The watch of the network interfaces: which addresses this host has on
// which interface, and when one comes or goes. It lets a listener on
// 0.0.0.0 or :: show the addresses it can really be reached at, and lets
// mDNS run on each interface that carries multicast.
//
// On Linux it is a NETLINK_ROUTE socket on Asio: `create` reads the links
// and addresses there are (a dump, answered at once by the kernel), then
// follows the kernel's notices of changes. Should the kernel drop notices
// (the socket's buffer ran over), the watch reads everything again and
// reports the difference, so no change is lost for good.
//
// An address counts while its interface is up. IPv6 addresses count once
// they are no longer tentative, and link-local ones (which need a zone to
// be dialled) not at all.
//
// Threading: a watch lives on the one executor given at creation; call it
// only from there. Nothing throws; `create` fails with the socket's error.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libp2p/src/multiaddr.h"
#include "libp2p/src/transport/connection.h"
#include "libp2p/src/transport/notifier.h"

namespace libp2p::netwatch {

using transport::Awaitable;
using transport::error_code;
using transport::IoResult;

struct InterfaceAddress {
  unsigned index = 0;  // of the interface
  std::string interface_name{};
  boost::asio::ip::address address{};
  std::uint8_t prefix_length = 0;
  bool loopback = false;
  // The interface can carry multicast.
  bool multicast = false;

  bool operator==(const InterfaceAddress&) const = default;
};

using InterfaceAddresses = std::vector<InterfaceAddress>;

struct AddressUp {
  InterfaceAddress address;
};
struct AddressDown {
  InterfaceAddress address;
};
using Event = std::variant<AddressUp, AddressDown>;

class NetWatch final : public std::enable_shared_from_this<NetWatch> {
 public:
  static IoResult<std::shared_ptr<NetWatch>> create(boost::asio::any_io_executor executor);
  NetWatch(boost::asio::any_io_executor executor, int fd);
  ~NetWatch();
  NetWatch(const NetWatch&) = delete;
  NetWatch& operator=(const NetWatch&) = delete;

  // The addresses that count now, by interface index and address.
  InterfaceAddresses addresses() const;

  // The next change; nothing once the watch is closed.
  Awaitable<std::optional<Event>> next_event();
  std::optional<Event> poll_event();

  void close();
  bool is_closed() const { return closed_; }

 private:
  struct Link {
    std::string name;
    unsigned flags = 0;
  };
  struct RawAddress {
    boost::asio::ip::address address;
    std::uint8_t prefix_length = 0;
    std::uint32_t flags = 0;
  };
  using AddressKey = std::pair<unsigned, std::string>;  // interface index, address text

  error_code dump();
  error_code request_dump(std::uint16_t type);
  // Reads what the socket holds now; with `until_done`, waits for the end
  // of the dump that is under way. Dropped notices start a new dump.
  error_code drain(bool until_done);
  void apply(const void* message, std::size_t size);
  // Turns the difference between what counted before and now into events.
  void report(const InterfaceAddresses& before);
  Awaitable<void> follow(std::shared_ptr<NetWatch> self);

  boost::asio::posix::stream_descriptor socket_;
  std::map<unsigned, Link> links_;
  std::map<AddressKey, RawAddress> raw_;
  std::uint32_t sequence_ = 0;
  bool dump_done_ = false;
  error_code dump_error_;
  std::deque<Event> events_;
  transport::Notifier notifier_;
  bool closed_ = false;
};

// The addresses at which a listener on `listen` is reached: for 0.0.0.0 or
// :: one per interface address of that family, with the rest of `listen`
// (the port) kept; any other address is itself.
std::vector<Multiaddr> expand(const Multiaddr& listen, const InterfaceAddresses& interfaces);
// Whether `address` starts with /ip4/0.0.0.0 or /ip6/::.
bool is_unspecified(const Multiaddr& address);

}  // namespace libp2p::netwatch
