// A completion condition for asio's write and read: everything left, in
// as few system calls as the socket takes.
//
// asio's own transfer_all offers a socket at most 64 KiB per call, so a
// 1 MiB body costs sixteen sends and, written asynchronously, sixteen
// passes through the runtime. This condition offers all that is left; the
// kernel takes what its buffer holds, and the rest follows once there is
// room.
//
//   asio::async_write(socket, buffers, transfer_whole, token);
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <limits>

namespace zarnu_common {

struct TransferWhole {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t /*transferred*/) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

inline constexpr TransferWhole transfer_whole{};

// transfer_whole that calls `progress()` whenever a send has moved bytes:
// for a bound on a write that holds while the other side takes what it is
// sent, however slowly.
template <typename Progress>
struct TransferWholeTelling {
  Progress progress;
  std::size_t told = 0;

  std::size_t operator()(const boost::system::error_code& ec, std::size_t transferred) {
    if (transferred > told) {
      told = transferred;
      progress();
    }
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

}  // namespace zarnu_common
