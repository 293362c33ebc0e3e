// The HTTP/1.1 client of Kubo's API: POST requests to one base address over
// a small pool of kept-alive connections shared by every copy.
//
// A reply's body is read up to the bound the caller gives (by default one
// far above any record Kubo answers with; a cat of a range, the range), so
// that a node that sends without end cannot fill our memory; and
// the trailer "X-Stream-Error" that Kubo sends after a 200 when a stream
// breaks is an error, not short data. No retry of a request that reached
// Kubo, and no time-out unless the caller gives a deadline: a call waits
// as long as Kubo takes. Copies may be used from any coroutine at the same
// time.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/src/result.h"

namespace zarnu_ipfs::peer {

// A client error; its text has the form prefix, backquote, detail,
// backquote (a foreign node's excepted).
class Error {
 public:
  // Kubo answered with a status other than 200 and a JSON error reply.
  static Error api(std::uint64_t code, const std::string& message);
  // No connection, a broken one, or a scheme this client cannot speak.
  static Error transport(const std::string& detail) { return Error("transport error `" + detail + "`"); }
  // The request cannot be formed.
  static Error http(const std::string& detail) { return Error("http error `" + detail + "`"); }
  // The answer cannot be used; `inner` is a text of the same form.
  static Error client(const std::string& inner) { return Error("ipfs client error `" + inner + "`"); }
  static Error json_decoding(const std::string& detail) { return client("json decoding error `" + detail + "`"); }
  static Error unknown_answer(const std::string& body) {
    return client("api returned an unknown error `" + body + "`");
  }
  static Error utf8_decoding(const std::string& detail) { return client("utf8 decoding error `" + detail + "`"); }
  static Error streaming(const std::string& message) {
    return client("api returned an error while streaming `" + message + "`");
  }
  // The exchange was given up at the caller's bound; the detail as for
  // any other transport error.
  static Error deadline_passed(const std::string& detail) {
    Error e = transport(detail);
    e.timed_out_ = true;
    return e;
  }
  // Nothing came from the node for `bound`.
  static Error no_answer_within(std::chrono::milliseconds bound);
  // The API at `address` is served by another account, `owner`, not by
  // `us`: nothing was sent to it. Its text is the one users see after
  // "[E20007] ".
  static Error foreign_node(const std::string& address, uid_t owner, uid_t us);

  const std::string& text() const { return text_; }
  // Whether the exchange was given up at the caller's bound: the node may
  // be waiting for content that no peer serves.
  bool timed_out() const { return timed_out_; }
  // Whether the node is another account's.
  bool foreign() const { return foreign_; }

 private:
  explicit Error(std::string text) : text_(std::move(text)) {}
  std::string text_;
  bool timed_out_ = false;
  bool foreign_ = false;
};

// Where the API is: "http" or "https", a host (an IPv6 address without
// brackets, an IPv4 address or a DNS name) and a port.
struct BaseAddress {
  std::string scheme = "http";
  std::string host;
  std::uint16_t port = 0;
  bool ipv6 = false;

  // scheme://authority/api/v0
  std::string text() const;
};

// How long a request may keep its caller waiting on the node. Either may
// be none; with both, the earlier end holds.
struct Bounds {
  // The exchange is over by then, whatever has come.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The longest the node may leave the exchange with nothing from it: the
  // name lookup and the connection together, the node taking the request,
  // its first byte of the reply, each byte after it. A reply that keeps
  // coming is waited for however long it takes.
  std::optional<std::chrono::milliseconds> silence;
};

// One part of a multipart/form-data body.
struct Part {
  std::string name;
  std::string bytes;
};

class HttpClient {
 public:
  explicit HttpClient(BaseAddress base);

  const BaseAddress& base() const;

  // POSTs to base + path + "?" + query (already encoded) and returns the
  // body of a 200 answer; any other status, a transport failure or a
  // stream error becomes an Error (see the class comment). Past `bounds`
  // the exchange is abandoned as a transport error that is timed_out(). A
  // body longer than `max_body` bytes is an error.
  static constexpr std::uint64_t kMaxReply = 16 * 1024 * 1024;
  boost::asio::awaitable<zarnu_common::Result<std::string, Error>> post(std::string path_and_query,
                                                                        std::optional<Part> part, Bounds bounds = {},
                                                                        std::uint64_t max_body = kMaxReply) const;

  // The base address and the idle keep-alive connections, shared by clones.
  struct ConnectionPool;

 private:
  std::shared_ptr<ConnectionPool> pool_;
};

// application/x-www-form-urlencoded: letters, digits and * - . _ stay, a
// blank becomes +, every other byte %XX with upper-case hex.
std::string form_encode(std::string_view value);

// name=value pairs joined by "&", each value form-encoded.
std::string query(const std::vector<std::pair<std::string, std::string>>& arguments);

}  // namespace zarnu_ipfs::peer
