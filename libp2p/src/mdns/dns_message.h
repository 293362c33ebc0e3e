// DNS messages as mDNS carries them: the 12-byte header, questions and the
// three record sections, with the record types that peer discovery uses
// (PTR, TXT, SRV, A, AAAA) read into fields and all others skipped.
//
// Reading takes untrusted bytes from the local network: a packet over
// `kMaxPacket` bytes, a truncated header, name or record, a label over 63
// bytes, a name over 255, a compression pointer that does not go back
// before the stretch of name it sits in (so loops and forward jumps are
// refused), a record whose data does not fill its stated length exactly,
// or more than `kMaxTxtStrings` TXT strings in all, refuse the whole
// packet. Memory stays within a small multiple of the packet's size.
//
// Writing uses no compression. Names are dotted text; comparisons of names
// ignore ASCII case, as DNS does.
//
// Pure functions over values, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/src/bytes.h"

namespace libp2p::mdns {

// mDNS packets over this many bytes are refused (what a jumbo frame holds).
inline constexpr std::size_t kMaxPacket = 9000;
// More TXT strings in one packet than any peer has addresses to announce.
inline constexpr std::size_t kMaxTxtStrings = 64;

namespace type {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t Ptr = 12;
inline constexpr std::uint16_t Txt = 16;
inline constexpr std::uint16_t Aaaa = 28;
inline constexpr std::uint16_t Srv = 33;
inline constexpr std::uint16_t Any = 255;
}  // namespace type
inline constexpr std::uint16_t kClassIn = 1;
// The flags of an mDNS response: QR and AA.
inline constexpr std::uint16_t kResponseFlags = 0x8400;

struct Question {
  std::string name{};
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  // The top bit of the class: the asker would take a unicast answer.
  bool unicast_response = false;

  bool operator==(const Question&) const = default;
};

struct Record {
  std::string name{};
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  // The top bit of the class in a response: the record replaces the ones
  // held under its name and type.
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  // By type: the name a PTR or SRV points to; the strings of a TXT; the
  // priority, weight and port of an SRV; the 4 or 16 bytes of an A or AAAA.
  std::string target{};
  std::vector<std::string> strings{};
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Bytes address{};

  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & 0x8000) != 0; }
  bool operator==(const Message&) const = default;
};

enum class ReadError {
  TooLarge,        // over kMaxPacket bytes
  Truncated,       // ends inside the header, a name or a record
  BadName,         // a label over 63 bytes, a name over 255, a reserved label type
  ForwardPointer,  // a compression pointer that does not go back
  BadRecord,       // record data that does not fill its length exactly
  TooManyStrings,  // over kMaxTxtStrings TXT strings
};
std::string message(ReadError error);

Result<Message, ReadError> read(BytesView packet);

// The packet of `message`; nothing when a name has an empty label or one
// over 63 bytes or is over 255 bytes long, or a TXT string is over 255.
std::optional<Bytes> write(const Message& message);

// Whether two names are the same, ignoring ASCII case.
bool same_name(std::string_view a, std::string_view b);

}  // namespace libp2p::mdns
