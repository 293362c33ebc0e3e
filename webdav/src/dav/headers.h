// The header fields the WebDAV layer reads and writes: Range, Destination,
// Depth, Overwrite, HTTP dates, entity tags and the HTTP preconditions.
// Pure functions over field values.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/src/result.h"
#include "webdav/src/dav/paths.h"

namespace zarnu_webdav::dav {

// --- Range ---

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::uint64_t length() const { return last - first + 1; }
};

struct RangeAnswer {
  enum class Kind {
    Whole,          // no usable Range: the whole content, 200
    Part,           // one satisfiable byte range: 206
    Unsatisfiable,  // a byte range that starts at or past the end: 416
  };
  Kind kind = Kind::Whole;
  ByteRange range;
};

// The answer to a Range field value for content of `size` bytes. One byte
// range is served ("bytes=a-b", "bytes=a-", "bytes=-n"); several ranges,
// other units and broken syntax are ignored, as a server may.
RangeAnswer parse_range(std::string_view value, std::uint64_t size);

// --- Destination ---

enum class DestinationError {
  Malformed,  // not an http URI or absolute path, or a path that names nothing: 400
  Foreign,    // another scheme, host or port than the request's: 502
};

// The tree path a Destination names. An absolute URI must be http and
// name the request's authority (`request_authority`, its Host; when the
// request had none, one of our loopback names at `port`); its path goes
// through the same decoder as request targets.
zarnu_common::Result<DavPath, DestinationError> parse_destination(std::string_view value,
                                                                  std::string_view request_authority,
                                                                  std::uint16_t port);

// --- Depth and Overwrite ---

enum class Depth { Zero, One, Infinity };
// "0", "1" or "infinity"; `absent` when the field is missing; anything
// else is an error (400).
zarnu_common::Result<Depth, zarnu_common::Unit> parse_depth(const boost::beast::http::fields& fields, Depth absent);
// "T" (the default) or "F"; anything else is an error (400).
zarnu_common::Result<bool, zarnu_common::Unit> parse_overwrite(const boost::beast::http::fields& fields);

// --- Timeout ---

// The lock timeout a Timeout field asks for, never more than `longest`:
// its first TimeType understood ("Second-N", or "Infinite" for `longest`),
// and `longest` when the field is missing. A field with no TimeType
// understood is an error (400).
zarnu_common::Result<std::chrono::seconds, zarnu_common::Unit> parse_timeout(const boost::beast::http::fields& fields,
                                                                             std::chrono::seconds longest);

// --- Dates and entity tags ---

using Time = std::chrono::system_clock::time_point;
// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(Time time);
std::optional<Time> parse_http_date(std::string_view value);
// RFC 3339 in UTC: "1994-11-06T08:49:37Z".
std::string rfc3339_date(Time time);

// The strong entity tag of a file: its entry id and its current version's
// CID, so that new content always has a new tag, however alike in size
// and time.
std::string entity_tag(std::uint64_t entry_id, std::string_view cid);

// --- Preconditions ---

struct Validators {
  std::string etag;  // empty for a collection
  Time modified;
};

enum class Precondition {
  Pass,
  NotModified,  // 304 (GET and HEAD only)
  Failed,       // 412
};

// If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since in
// their order of evaluation; `current` is none when the target does not
// exist.
Precondition evaluate_preconditions(const boost::beast::http::fields& fields, const std::optional<Validators>& current,
                                    bool get_or_head);
// Whether a Range may be served: no If-Range, or one that names the
// current content (its strong entity tag, or exactly its date).
bool if_range_holds(const boost::beast::http::fields& fields, const Validators& current);

}  // namespace zarnu_webdav::dav
