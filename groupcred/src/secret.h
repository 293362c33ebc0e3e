// Buffers for secret bytes that wipe themselves (sodium_memzero) when they
// go out of scope: keys, PRF outputs, nonce keys, witness concatenations.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace groupcred {

template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};

  Secret() = default;
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { sodium_memzero(bytes.data(), bytes.size()); }

  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<const std::uint8_t, N> span() const { return bytes; }
  // The first M bytes as a secret of their own.
  template <std::size_t M>
  Secret<M> first() const {
    static_assert(M <= N);
    Secret<M> out;
    for (std::size_t i = 0; i < M; ++i) out.bytes[i] = bytes[i];
    return out;
  }
};

// A growable secret buffer, wiped on destruction (and before each
// reallocation would leave a stale copy: callers reserve up front).
class SecretBuffer {
 public:
  explicit SecretBuffer(std::size_t reserve) { bytes_.reserve(reserve); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { sodium_memzero(bytes_.data(), bytes_.size()); }

  void append(std::span<const std::uint8_t> b) {
    if (bytes_.size() + b.size() > bytes_.capacity()) {
      // Grow by hand so the old storage is wiped, not just freed.
      std::vector<std::uint8_t> bigger;
      bigger.reserve(2 * (bytes_.size() + b.size()));
      bigger.assign(bytes_.begin(), bytes_.end());
      sodium_memzero(bytes_.data(), bytes_.size());
      bytes_.swap(bigger);
    }
    bytes_.insert(bytes_.end(), b.begin(), b.end());
  }
  std::span<const std::uint8_t> view() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace groupcred
