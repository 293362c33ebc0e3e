// A Noise-secured byte stream: the "/noise" handshake over a raw stream,
// then every byte in ChaCha20-Poly1305 frames of BE16(len) || ciphertext.
// Same contract as every `ByteStream`: one executor, one reader and one
// writer at a time, no exceptions. Memory per channel is bounded by two
// frame buffers.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "libp2p/src/keys.h"
#include "libp2p/src/peer_id.h"
#include "libp2p/src/transport/byte_stream.h"
#include "libp2p/src/transport/noise.h"

namespace libp2p::noise {

class SecureChannel final : public transport::ByteStream {
 public:
  SecureChannel(std::unique_ptr<transport::ByteStream> raw, CipherState send, CipherState receive);

  boost::asio::any_io_executor get_executor() override { return raw_->get_executor(); }
  transport::Awaitable<transport::IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  transport::Awaitable<transport::error_code> write(BytesView data) override;
  transport::Awaitable<transport::error_code> write_many(std::span<const BytesView> parts) override;
  transport::Awaitable<transport::error_code> close_write() override;
  void abort() override;

 private:
  std::unique_ptr<transport::ByteStream> raw_;
  CipherState send_;
  CipherState receive_;
  Bytes frame_;  // the frame being read, decrypted in place
  std::size_t plain_begin_ = 0;
  std::size_t plain_end_ = 0;
  Bytes out_;  // frames being written
};

struct Secured {
  CipherState send;
  CipherState receive;
  RemoteIdentity remote;
};

// Runs the handshake on `raw` ("/noise" already agreed) in the given role:
// proves `identity`, offers `muxers` in the payload (none: no extensions),
// checks the remote signature and, when `expected` is set, that the remote
// is that peer (peer_id_mismatch otherwise). The caller keeps `raw` and
// builds the SecureChannel over it from the result; `ephemeral` and
// `static_key` are fixed only by tests.
transport::Awaitable<transport::IoResult<Secured>> handshake(transport::ByteStream& raw, Role role,
                                                             const Ed25519PrivateKey& identity,
                                                             std::span<const std::string> muxers,
                                                             const std::optional<PeerId>& expected,
                                                             std::optional<DhKeyPair> static_key = std::nullopt,
                                                             std::optional<DhKeyPair> ephemeral = std::nullopt);

// The handshake frame codec: BE16 length, then the message.
Bytes frame(BytesView message);
transport::Awaitable<transport::IoResult<Bytes>> read_frame(transport::ByteStream& stream);

}  // namespace libp2p::noise
