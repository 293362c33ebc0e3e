// A keeper handler over a "data" file of its own, with a clock the test
// sets, and members that obtain real credentials from it. Requests go in
// and replies come out through the wire encoding, as they cross the
// network: encoded, decoded, handled, the reply (or the Error a failure
// becomes) framed under the message limit and decoded again.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/src/runtime.h"
#include "groupcred/src/groupcred.h"
#include "libp2p/src/keys.h"
#include "libp2p/src/peer_id.h"
#include "protocol/src/keeper/data/data.h"
#include "protocol/src/keeper/handler/handler.h"
#include "protocol/tests/client/data/store_fixture.h"

namespace zarnu_protocol::keeper::testing {

using Key32 = std::array<std::uint8_t, 32>;
using p2p::Request;
using p2p::Response;

// 2024-01-01 01:00:00 UTC: day 19723.
inline constexpr std::uint64_t kStart = 19723ull * 86400 + 3600;
inline constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 63;

Key32 filled(std::uint8_t byte);
std::string bytes_text(std::size_t size, char fill);
libp2p::PeerId fresh_peer();

// One member of one share: the share's group (from its master key) and
// the member's own ed25519 key, whose peer id asks for its credential.
struct Member {
  explicit Member(const Key32& master);
  groupcred::GroupSecretParams group;
  libp2p::Ed25519PrivateKey key;

  groupcred::Aci aci() const;
  libp2p::PeerId peer() const { return libp2p::PeerId::from_public_key(key.public_key()); }
  Key32 sid() const { return group.group_id(); }
  // This member's uid ciphertext in its share, as PassAccept sends it.
  std::string uid() const;
};

class HandlerTest : public zarnu_protocol::testing::StoreTest {
 protected:
  HandlerTest();
  bool init_tables() const override { return false; }
  void SetUp() override;

  template <typename T>
  T run(boost::asio::awaitable<T> work);

  // The reply to `request` from `peer` (a fresh peer when none is given),
  // as the peer decodes it.
  Response exchange(const Request& request, std::optional<libp2p::PeerId> peer = std::nullopt);
  // The `desc` of an Error reply, or "" for any other.
  static std::string error_of(const Response& response);

  // A credential for the member from this keeper on the clock's day, shown
  // as permissions for the member's share.
  Request::Permissions permissions(const Member& member);
  // The share of `creator` becomes one this keeper keeps: the creator's
  // member row, as share creation writes it.
  void keep(const Member& creator);

  // Every row of the keeper tables, in a printable form, to show that a
  // refused request changed nothing.
  std::vector<std::string> snapshot();
  std::uint64_t rows(const std::string& table) { return count(table); }

  void set_now(std::uint64_t seconds) { now_->store(seconds); }
  std::uint64_t now() const { return now_->load(); }

  // The keeper's seed: its public parameters are what members receive with.
  const groupcred::Randomness seed_;
  std::shared_ptr<std::atomic<std::uint64_t>> now_;
  handler::Handler handler_;

 private:
  std::unique_ptr<zarnu_common::Runtime> runtime_;
};

template <typename T>
T HandlerTest::run(boost::asio::awaitable<T> work) {
  // The future needs a default-constructible value; results are not.
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  return *boost::asio::co_spawn(runtime_->executor(), wrapped(std::move(work)), boost::asio::use_future).get();
}

}  // namespace zarnu_protocol::keeper::testing
