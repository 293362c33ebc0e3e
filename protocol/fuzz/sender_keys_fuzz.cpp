// What reaches the sender-key layer from outside: a pulled event's
// ciphertext, a Distribution from a verdict, and a record read back from
// the database. The first byte picks which; the rest is the input. What the
// checks accept, the library must then work on without harm, and what
// opens must be what was sealed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libp2p/src/bytes.h"
#include "protocol/src/client/sender_keys/cipher.h"

namespace {

using namespace zarnu_protocol::client::sender_keys;

Bytes H(std::string_view hex) { return libp2p::from_hex(hex).value(); }

const SenderAddress kSender{"sender", 1};

// A receiving record of one chain, at iteration 0, and the chain's message
// of iteration 1 ("yo").
const Bytes& receiving_record() {
  static const Bytes record =
      H("0a5108899fe59006122408001220bc80d3ce5d24013e648de1d9a4af1aa1fe2fa50d70cf531f6b5ce752af04f74d1a230a2105283057"
        "063a24f8345f1f64977bf9240b1256b78b368ea5ecd3d3bf97f9a9690f");
  return record;
}
const Bytes& second_message() {
  static const Bytes message =
      H("3308899fe5900610011a10b50e6b060590946f332142b0240f24cb3ecbd7f8f65f42c063a76ba7b6f8cd62ba74517f7ff793abdfda2d"
        "80c06d858b80eea313203126cf65f33677d76c79bc0aaca1f55bdc0d85e5ca3e2cb434ee06");
  return message;
}

// Whatever it answers: the sanitizers judge how it gets there.
void open_with(SenderKey store, BytesView ciphertext) { (void)group_decrypt(kSender, ciphertext, store); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const BytesView input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      open_with(SenderKey(receiving_record()), input);
      (void)message_iteration(input);
      break;
    case 1: {
      SenderKey store;
      if (process_distribution_message(kSender, input, store).ok()) {
        if (!check_record(*store.record(), RecordKind::Receiving).ok()) std::abort();
        open_with(std::move(store), second_message());
      }
      break;
    }
    case 2: {
      const Bytes record(input.begin(), input.end());
      if (check_record(record, RecordKind::Receiving).ok()) open_with(SenderKey(record), second_message());
      if (check_record(record, RecordKind::Sending).ok()) {
        // A record that passes as a sending chain seals, and the public
        // half it hands out opens what it sealed.
        SenderKey mine(record);
        auto distribution = create_distribution_message(kSender, Bytes(16, 1), mine);
        const Bytes plaintext = {'o', 'k'};
        auto sealed = group_encrypt(kSender, Bytes(16, 1), plaintext, mine);
        if (!distribution.ok() || !sealed.ok()) std::abort();
        SenderKey theirs;
        if (!process_distribution_message(kSender, *distribution, theirs).ok()) std::abort();
        auto opened = group_decrypt(kSender, *sealed, theirs);
        if (!opened.ok() || *opened != plaintext) std::abort();
      }
      break;
    }
  }
  return 0;
}
