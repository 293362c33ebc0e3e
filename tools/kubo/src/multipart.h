// A streaming reader of multipart/form-data bodies (RFC 7578), as the
// file arguments of add and files/write arrive. It keeps a small window
// of the body, never a whole part, so a part of any size passes through in
// bounded memory. A read into a buffer much larger than a delimiter takes
// the body straight from the source into that buffer and gives back only
// the bytes that may begin a delimiter, so a part's bytes are copied once.
// Malformed bodies end in a CommandError. Not thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarnu_kubo {

// The request body as it arrives.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes into `buffer`; 0 at the end of the body. Throws on
  // a broken connection.
  virtual std::size_t read_some(char* buffer, std::size_t size) = 0;
};

struct PartHeader {
  bool has_disposition = false;
  std::string name;                     // the form field name
  std::optional<std::string> filename;  // percent-decoded
  std::string content_type;             // lower-case media type without parameters
};

// Every %XX escape of `text` as its byte; a '%' without two hexadecimal
// digits after it stays as it is.
std::string percent_decode(std::string_view text);

// The boundary of a "multipart/form-data" content type; nothing for any
// other type.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartReader {
 public:
  MultipartReader(ByteSource& source, std::string boundary);
  // The delimiter's searcher points into the reader itself.
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // Skips what is left of the current part and reads the next part's
  // header; nothing after the closing delimiter.
  std::optional<PartHeader> next_part();
  // Up to `size` bytes of the current part; 0 at its end.
  std::size_t read(char* buffer, std::size_t size);

 private:
  enum class State { Preamble, Part, PartEnd, Done };
  bool fill();
  void need(std::size_t bytes);
  std::optional<PartHeader> read_header();
  // Where the delimiter begins in `text`, or npos.
  std::size_t find_delimiter(std::string_view text) const;

  ByteSource& source_;
  std::string delimiter_;
  std::string buffer_;
  std::size_t at_ = 0;
  bool eof_ = false;
  State state_ = State::Preamble;
};

}  // namespace zarnu_kubo
