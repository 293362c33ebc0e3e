/*
 * Translates between mDNS packets and Message values. Reading moves one Reader cursor through the
 * header, the questions and the three record sections in wire order, and the first error abandons
 * the whole packet. Writing appends to one Writer buffer in the same order and gives nothing if a
 * name, string, count or record does not fit the format. The class field is split on reading and
 * joined on writing, since mDNS keeps a flag in its top bit.
 */
#include "libp2p/src/mdns/dns_message.h"

#include <algorithm>

namespace libp2p::mdns {

namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;
constexpr std::uint32_t kMaxTtl = 0x7fffffff;

// A cursor over one packet. It keeps at_ at or below the packet size, so the subtraction in the
// bounds checks cannot wrap. A failed u32 may already have moved past its high half, so reading
// stops at the first failure instead of trying again.
class Reader {
 public:
  explicit Reader(BytesView packet) : packet_(packet) {}

  std::size_t position() const { return at_; }
  bool u16(std::uint16_t& out) {
    if (packet_.size() - at_ < 2) return false;
    out = static_cast<std::uint16_t>(packet_[at_] << 8 | packet_[at_ + 1]);
    at_ += 2;
    return true;
  }
  bool u32(std::uint32_t& out) {
    std::uint16_t high = 0, low = 0;
    if (!u16(high) || !u16(low)) return false;
    out = static_cast<std::uint32_t>(high) << 16 | low;
    return true;
  }
  bool skip(std::size_t n) {
    if (packet_.size() - at_ < n) return false;
    at_ += n;
    return true;
  }
  // Makes no bounds check of its own: the caller must know that n bytes remain. read_record
  // compares the record's length with the packet before it calls this.
  BytesView take(std::size_t n) {
    auto out = packet_.subspan(at_, n);
    at_ += n;
    return out;
  }

  // The name at the current position, which moves past its bytes in place
  // (up to and with the first pointer). A pointer must lead before the
  // start of the stretch of labels it ends, so every jump goes further
  // back and reading ends.
  Result<std::string, ReadError> name() {
    std::string out;
    // Counts the name as it would be without compression, starting with 1 for the closing zero
    // byte. "a.bc" comes to 1 + 2 + 3 = 6. Labels reached through pointers count too, so a short
    // packet cannot unfold into a name over the limit.
    std::size_t wire_length = 1;
    std::size_t at = at_;
    std::size_t stretch = at_;
    bool jumped = false;
    for (;;) {
      if (at >= packet_.size()) return Err(ReadError::Truncated);
      const std::uint8_t length = packet_[at];
      if ((length & 0xc0) == 0xc0) {
        if (at + 1 >= packet_.size()) return Err(ReadError::Truncated);
        // The low six bits and the next byte form an offset from the start of the packet: c0 0c
        // leads to byte 12.
        const std::size_t target = static_cast<std::size_t>(length & 0x3f) << 8 | packet_[at + 1];
        if (target >= stretch) return Err(ReadError::ForwardPointer);
        // Only the first jump sets the position, because the field after the name follows that
        // pointer; labels read later lie elsewhere in the packet.
        if (!jumped) at_ = at + 2;
        jumped = true;
        // The next pointer is measured against this new start. After a jump to 20, another pointer
        // to 20 is refused, while one to 12 is followed.
        at = stretch = target;
        continue;
      }
      // Top bits 00 mean a plain label and 11 a pointer; 01 and 10 are neither.
      if ((length & 0xc0) != 0) return Err(ReadError::BadName);
      if (length == 0) {
        if (!jumped) at_ = at + 1;
        return out;
      }
      if (length > kMaxLabel) return Err(ReadError::BadName);
      wire_length += length + 1;
      if (wire_length > kMaxName) return Err(ReadError::BadName);
      if (packet_.size() - at - 1 < length) return Err(ReadError::Truncated);
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(packet_.data() + at + 1), length);
      at += 1 + length;
    }
  }

 private:
  BytesView packet_;
  std::size_t at_ = 0;
};

Result<Question, ReadError> read_question(Reader& in) {
  Question q;
  auto name = in.name();
  if (!name) return Err(name.error());
  q.name = std::move(*name);
  std::uint16_t klass = 0;
  if (!in.u16(q.type) || !in.u16(klass)) return Err(ReadError::Truncated);
  // A class of 0x8001 on the wire becomes klass 1 with unicast_response set.
  q.unicast_response = (klass & 0x8000) != 0;
  q.klass = klass & 0x7fff;
  return q;
}

// Reads one record and leaves the cursor right after its data. txt_strings is the caller's running
// count for the whole packet, so the limit cannot be avoided by spreading strings over many
// records.
Result<Record, ReadError> read_record(Reader& in, std::size_t& txt_strings, BytesView packet) {
  Record r;
  auto name = in.name();
  if (!name) return Err(name.error());
  r.name = std::move(*name);
  std::uint16_t klass = 0, length = 0;
  if (!in.u16(r.type) || !in.u16(klass) || !in.u32(r.ttl) || !in.u16(length)) return Err(ReadError::Truncated);
  r.cache_flush = (klass & 0x8000) != 0;
  r.klass = klass & 0x7fff;
  // A TTL with the top bit set counts as zero.
  if (r.ttl > kMaxTtl) r.ttl = 0;
  const std::size_t start = in.position();
  // Bounds take and skip below, which rely on these bytes being there.
  if (packet.size() - start < length) return Err(ReadError::Truncated);
  const std::size_t end = start + length;
  switch (r.type) {
    case type::Ptr: {
      auto target = in.name();
      if (!target) return Err(target.error());
      r.target = std::move(*target);
      break;
    }
    case type::Srv: {
      // These reads and the name after them are bounded by the packet, not by the record. Running
      // into the next record is caught by the end check after the switch.
      if (!in.u16(r.priority) || !in.u16(r.weight) || !in.u16(r.port)) return Err(ReadError::BadRecord);
      auto target = in.name();
      if (!target) return Err(target.error());
      r.target = std::move(*target);
      break;
    }
    case type::Txt: {
      auto data = in.take(length);
      for (std::size_t at = 0; at < data.size();) {
        const std::size_t n = data[at];
        // Each string is a length byte and that many bytes. In 5 bytes of data a first length of 4
        // just fits, since 5 - 0 - 1 = 4, and a length of 5 is refused. An empty string is kept
        // and counted.
        if (data.size() - at - 1 < n) return Err(ReadError::BadRecord);
        if (++txt_strings > kMaxTxtStrings) return Err(ReadError::TooManyStrings);
        r.strings.emplace_back(reinterpret_cast<const char*>(data.data() + at + 1), n);
        at += 1 + n;
      }
      break;
    }
    case type::A:
    case type::Aaaa: {
      if (length != (r.type == type::A ? 4 : 16)) return Err(ReadError::BadRecord);
      auto data = in.take(length);
      r.address.assign(data.begin(), data.end());
      break;
    }
    default: in.skip(length); break;
  }
  // The data must end where its length says, not short of it or beyond.
  if (in.position() != end) return Err(ReadError::BadRecord);
  return r;
}

// Builds a packet in out. When name or record returns false, out may hold part of what was being
// written, so the whole buffer has to be given up.
class Writer {
 public:
  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  // Writes dotted text as length-prefixed labels and a closing zero: "a.bc" becomes 01 a 02 b c
  // 00. Empty text is the root name, a lone zero byte. The length limit is counted as in the
  // reader.
  bool name(std::string_view text) {
    std::size_t wire_length = 1;
    while (!text.empty()) {
      auto dot = text.find('.');
      auto label = text.substr(0, dot);
      if (label.empty() || label.size() > kMaxLabel) return false;
      wire_length += label.size() + 1;
      if (wire_length > kMaxName) return false;
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
      if (dot == std::string_view::npos) break;
      text.remove_prefix(dot + 1);
      if (text.empty()) return false;  // a trailing dot: an empty label
    }
    out.push_back(0);
    return true;
  }
  bool record(const Record& r) {
    if (!name(r.name)) return false;
    u16(r.type);
    u16(static_cast<std::uint16_t>(r.klass | (r.cache_flush ? 0x8000 : 0)));
    u32(r.ttl);
    // The data length is not known yet, so two zero bytes hold its place and are filled in at the
    // end. With length_at 20 and four address bytes, out ends at 26 and the length is 26 - 20 - 2
    // = 4.
    const std::size_t length_at = out.size();
    u16(0);
    switch (r.type) {
      case type::Ptr:
        if (!name(r.target)) return false;
        break;
      case type::Srv:
        u16(r.priority);
        u16(r.weight);
        u16(r.port);
        if (!name(r.target)) return false;
        break;
      case type::Txt:
        for (const auto& s : r.strings) {
          if (s.size() > 255) return false;
          out.push_back(static_cast<std::uint8_t>(s.size()));
          out.insert(out.end(), s.begin(), s.end());
        }
        break;
      default: out.insert(out.end(), r.address.begin(), r.address.end()); break;
    }
    const std::size_t length = out.size() - length_at - 2;
    if (length > 0xffff) return false;
    out[length_at] = static_cast<std::uint8_t>(length >> 8);
    out[length_at + 1] = static_cast<std::uint8_t>(length);
    return true;
  }

  Bytes out;
};

}  // namespace

std::string message(ReadError error) {
  switch (error) {
    case ReadError::TooLarge: return "mDNS packet too large";
    case ReadError::Truncated: return "mDNS packet truncated";
    case ReadError::BadName: return "bad name in mDNS packet";
    case ReadError::ForwardPointer: return "name compression pointer that does not go back";
    case ReadError::BadRecord: return "record data that does not fill its length";
    case ReadError::TooManyStrings: return "too many TXT strings in mDNS packet";
  }
  return "bad mDNS packet";
}

Result<Message, ReadError> read(BytesView packet) {
  if (packet.size() > kMaxPacket) return Err(ReadError::TooLarge);
  Reader in(packet);
  Message m;
  std::uint16_t counts[4] = {};
  if (!in.u16(m.id) || !in.u16(m.flags)) return Err(ReadError::Truncated);
  // The counts come in the order questions, answers, authorities, additionals. They are only
  // claims: nothing is reserved from them, and a count larger than the packet can back ends in
  // Truncated.
  for (auto& c : counts) {
    if (!in.u16(c)) return Err(ReadError::Truncated);
  }
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    auto q = read_question(in);
    if (!q) return Err(q.error());
    m.questions.push_back(std::move(*q));
  }
  // Declared outside the section loop so that all three sections share it.
  std::size_t txt_strings = 0;
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto r = read_record(in, txt_strings, packet);
      if (!r) return Err(r.error());
      sections[s]->push_back(std::move(*r));
    }
  }
  return m;
}

std::optional<Bytes> write(const Message& message) {
  Writer w;
  w.u16(message.id);
  w.u16(message.flags);
  for (std::size_t n :
       {message.questions.size(), message.answers.size(), message.authorities.size(), message.additionals.size()}) {
    // The counts are 16-bit fields, so a longer list is refused here instead of being cut by the
    // cast.
    if (n > 0xffff) return std::nullopt;
    w.u16(static_cast<std::uint16_t>(n));
  }
  for (const auto& q : message.questions) {
    if (!w.name(q.name)) return std::nullopt;
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>(q.klass | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const auto& r : *section) {
      if (!w.record(r)) return std::nullopt;
    }
  }
  return std::move(w.out);
}

bool same_name(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace libp2p::mdns
