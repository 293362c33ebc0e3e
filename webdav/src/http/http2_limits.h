// The bounds of an HTTP/2 connection of the WebDAV server (http2.h), in
// one place: what one client may cost in memory and in work before it
// waits, has a stream reset, or loses its connection.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "protocol/src/client/files/sealing.h"

namespace zarnu_webdav::server::h2 {

// A stream may have this much of an upload in flight: enough for the
// client to go on sending while the handler seals a chunk and has several
// on their way to the node. With one chunk's worth the client stood still
// at every chunk, and an h2c PUT ran at 31-46% of the same PUT over
// HTTP/1.1; with 8 MiB (and reads of 256 KiB) at 66-71%.
inline constexpr std::uint32_t kStreamWindow = 8 * 1024 * 1024;
// All streams of a connection together.
inline constexpr std::uint32_t kConnectionWindow = 16 * 1024 * 1024;
inline constexpr std::uint32_t kMaxHeaderList = 16 * 1024;
inline constexpr std::size_t kMaxContinuations = 8;
// Answer bytes a connection holds for its streams, fetches under way
// included, before they wait. A piece of a file's content is at most one
// chunk of the files API.
inline constexpr std::size_t kOutputBudget = 8 * 1024 * 1024;
inline constexpr std::size_t kLargestPiece = zarnu_protocol::client::files::sealing::kChunkSize;
// RST_STREAM from the client, which nghttp2 counts itself: this many at
// once, this many more each second.
inline constexpr std::uint64_t kResetBurst = 1000;
inline constexpr std::uint64_t kResetsPerSecond = 33;

// What a client spends on frames that ask nothing of the server (PING,
// SETTINGS, PRIORITY, RST_STREAM, empty DATA): a burst of them at once,
// and a steady trickle. nghttp2 skips frames of unknown types without a
// word, and so without work.
class FrameBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kBurst = 1000;
  static constexpr double kPerSecond = 100;

  // False once the client has spent it all.
  bool spend() {
    const auto now = Clock::now();
    tokens_ = std::min(kBurst, tokens_ + std::chrono::duration<double>(now - last_).count() * kPerSecond);
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double tokens_ = kBurst;
  Clock::time_point last_ = Clock::now();
};

}  // namespace zarnu_webdav::server::h2
