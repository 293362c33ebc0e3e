/*
 * Splits a multipart body into parts while it streams in. next_part moves to the next delimiter
 * and parses the header behind it, then read hands out that part's bytes until it meets another
 * delimiter, which it leaves for next_part to consume. Both work on the window buffer_, where at_
 * marks the first byte not yet consumed, and state_ says whether a part is open. A body that ends
 * before its closing delimiter throws.
 */
#include "tools/kubo/src/multipart.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

#include "tools/kubo/src/errors.h"

namespace zarnu_kubo {
namespace {

// Bytes asked of the source per fill, and also the smallest caller's buffer that read() fills
// directly.
constexpr std::size_t kReadSize = 64 * 1024;
// Limit for all header lines of one part together, line ends included.
constexpr std::size_t kMaxHeader = 16 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "type/sub; a=b; c="d"" → the media type and its parameters, names in
// lower case, quoted values unescaped.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string> param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      // With a repeated parameter the first one wins.
      if (k == name) return v;
    }
    return std::nullopt;
  }
};

// From form-data; name="a;b"; filename=c come the type form-data and the parameters name = a;b and
// filename = c: a semicolon inside quotes does not end the value.
MediaType parse_media_type(std::string_view text) {
  MediaType m;
  const auto semi = text.find(';');
  m.type = lower(trim(text.substr(0, semi)));
  std::size_t at = semi == std::string_view::npos ? text.size() : semi + 1;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == ';')) ++at;
    const auto eq = text.find('=', at);
    // Trailing text without a '=' is ignored; the parameters found before it stand.
    if (eq == std::string_view::npos) break;
    std::string name = lower(trim(text.substr(at, eq - at)));
    at = eq + 1;
    std::string value;
    if (at < text.size() && text[at] == '"') {
      ++at;
      while (at < text.size() && text[at] != '"') {
        // A backslash makes the next character literal, so \" does not close the value. A
        // backslash at the very end of the text is kept.
        if (text[at] == '\\' && at + 1 < text.size()) ++at;
        value += text[at++];
      }
      ++at;  // closing quote
      // Without a closing quote `at` is now one past the end, so it is clamped before the search.
      const auto next = text.find(';', std::min(at, text.size()));
      at = next == std::string_view::npos ? text.size() : next + 1;
    } else {
      const auto next = text.find(';', at);
      value = std::string(trim(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at)));
      at = next == std::string_view::npos ? text.size() : next + 1;
    }
    m.params.emplace_back(std::move(name), std::move(value));
  }
  return m;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The escape needs two characters after the '%': "a%2Fb" gives "a/b", while "50%" and "%zz"
    // pass through unchanged. The digit check also keeps std::stoi from throwing.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const MediaType m = parse_media_type(content_type);
  if (m.type != "multipart/form-data") return std::nullopt;
  auto boundary = m.param("boundary");
  // The cap keeps the delimiter, and with it the tail that read() must hold back, small: at most
  // 204 bytes with the CRLF and the two dashes.
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  return boundary;
}

// The body is read as if it began with CRLF, so that the first delimiter
// looks like every later one.
MultipartReader::MultipartReader(ByteSource& source, std::string boundary)
    : source_(source), delimiter_("\r\n--" + boundary), buffer_("\r\n") {}

std::size_t MultipartReader::find_delimiter(std::string_view text) const {
  // The delimiter begins with a CR, which a body of random bytes (sealed
  // content) holds once in 256: memchr's vector scan to each CR beats a
  // Boyer-Moore-Horspool walk over such bytes about threefold, and this
  // scan was a fifth of what a files/write cost the node.
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  while (static_cast<std::size_t>(end - at) >= delimiter_.size()) {
    // Only positions where a whole delimiter still fits are searched: with 10 bytes left and a
    // delimiter of 8, a CR may stand at offsets 0 to 2. The loop condition keeps this length at 1
    // or more.
    at = static_cast<const char*>(std::memchr(at, delimiter_.front(), end - at - delimiter_.size() + 1));
    if (at == nullptr) break;
    if (std::memcmp(at, delimiter_.data(), delimiter_.size()) == 0) return static_cast<std::size_t>(at - text.data());
    ++at;
  }
  return std::string_view::npos;
}

bool MultipartReader::fill() {
  if (eof_) return false;
  // Consumed bytes are dropped only once there are more than 64 KiB of them, so small reads do not
  // shift the window each time. Offsets and views into buffer_ are stale after a fill.
  if (at_ > kReadSize) {
    buffer_.erase(0, at_);
    at_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kReadSize);
  const std::size_t n = source_.read_some(buffer_.data() + old, kReadSize);
  buffer_.resize(old + n);
  if (n == 0) eof_ = true;
  return n > 0;
}

// Makes at least `bytes` unread bytes available at at_, so that callers may index them; a body
// that ends first throws.
void MultipartReader::need(std::size_t bytes) {
  while (buffer_.size() - at_ < bytes) {
    if (!fill()) throw CommandError("multipart: NextPart: EOF");
  }
}

std::size_t MultipartReader::read(char* out, std::size_t size) {
  if (state_ != State::Part || size == 0) return 0;
  // The last delimiter_.size() - 1 bytes of what is known may begin a
  // delimiter: they are handed out only once more bytes show they do not.
  const std::size_t unsure = delimiter_.size() - 1;
  while (true) {
    const std::string_view held(buffer_.data() + at_, buffer_.size() - at_);
    const auto found = find_delimiter(held);
    std::size_t available;
    if (found != std::string_view::npos) {
      available = found;
      if (available == 0) {
        // The delimiter stays in the window, where next_part looks for it.
        state_ = State::PartEnd;
        return 0;
      }
    } else {
      available = held.size() > unsure ? held.size() - unsure : 0;
    }
    if (available > 0) {
      const std::size_t n = std::min(available, size);
      std::memcpy(out, held.data(), n);
      at_ += n;
      return n;
    }
    // What is left is too short to hold a delimiter and no more will come, so the part was cut
    // off.
    if (eof_) throw CommandError("multipart: NextPart: EOF");
    if (size < kReadSize) {
      fill();
      continue;
    }
    // Too little in the window to hand out: the next bytes go straight
    // into the caller's buffer, behind the few held ones.
    const std::size_t kept = held.size();
    std::memcpy(out, held.data(), kept);
    // The held bytes are fewer than a delimiter, so with a boundary from multipart_boundary they
    // leave ample room in a buffer of 64 KiB or more.
    const std::size_t n = source_.read_some(out + kept, size - kept);
    if (n == 0) eof_ = true;
    const std::string_view got(out, kept + n);
    const auto end = find_delimiter(got);
    const std::size_t give = end != std::string_view::npos ? end : (got.size() > unsure ? got.size() - unsure : 0);
    // The window now holds just what is not given out: a delimiter with whatever follows it, or
    // the unsure tail. If nothing can be given yet, the loop looks at this window again.
    buffer_.assign(got.substr(give));
    at_ = 0;
    if (give > 0) return give;
  }
}

std::optional<PartHeader> MultipartReader::next_part() {
  if (state_ == State::Done) return std::nullopt;
  // Draining the open part through read() stops right before its delimiter, so boundary text is
  // recognised by the same rule as in normal reading.
  if (state_ == State::Part) {
    char discard[8192];
    while (read(discard, sizeof discard) > 0) {
    }
  }
  // Find the next delimiter (in the preamble any text may precede it).
  while (true) {
    const auto in_window = find_delimiter(std::string_view(buffer_).substr(at_));
    const auto found = in_window == std::string_view::npos ? std::string::npos : at_ + in_window;
    if (found != std::string::npos) {
      at_ = found + delimiter_.size();
      break;
    }
    // No delimiter lies in these bytes, but its beginning may, so the last few are kept for the
    // search after the fill.
    if (buffer_.size() - at_ > delimiter_.size()) at_ = buffer_.size() - delimiter_.size();
    if (!fill()) throw CommandError("multipart: NextPart: EOF");
  }
  need(2);
  // Two dashes right behind the delimiter mark the closing one; whatever follows them is not read.
  if (buffer_.compare(at_, 2, "--") == 0) {
    state_ = State::Done;
    return std::nullopt;
  }
  // Transport padding, then the line end.
  while (true) {
    need(1);
    if (buffer_[at_] != ' ' && buffer_[at_] != '\t') break;
    ++at_;
  }
  need(1);
  if (buffer_[at_] == '\r') {
    need(2);
    if (buffer_[at_ + 1] != '\n') throw CommandError("multipart: NextPart: malformed delimiter");
    at_ += 2;
  } else if (buffer_[at_] == '\n') {
    ++at_;
  } else {
    throw CommandError("multipart: NextPart: malformed delimiter");
  }
  return read_header();
}

std::optional<PartHeader> MultipartReader::read_header() {
  PartHeader header;
  std::size_t total = 0;
  while (true) {
    auto eol = buffer_.find('\n', at_);
    while (eol == std::string::npos) {
      // Checked before each fill, so a line that never ends cannot make the window grow without
      // bound.
      if (buffer_.size() - at_ > kMaxHeader) throw CommandError("multipart: NextPart: header too long");
      if (!fill()) throw CommandError("multipart: NextPart: EOF");
      eol = buffer_.find('\n', at_);
    }
    std::string_view line(buffer_.data() + at_, eol - at_);
    total += line.size() + 1;
    // Counts across lines too: many short lines hit the same limit as one long line.
    if (total > kMaxHeader) throw CommandError("multipart: NextPart: header too long");
    at_ = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The empty line ends the header; at_ already stands on the first byte of the part.
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) throw CommandError("multipart: NextPart: malformed MIME header line");
    const std::string name = lower(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-disposition") {
      const MediaType d = parse_media_type(value);
      header.has_disposition = true;
      header.name = d.param("name").value_or("");
      if (auto filename = d.param("filename")) header.filename = percent_decode(*filename);
    } else if (name == "content-type") {
      header.content_type = parse_media_type(value).type;
    }
  }
  state_ = State::Part;
  return header;
}

}  // namespace zarnu_kubo
