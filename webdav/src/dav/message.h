// The request layer's two types: one Request in, one Response out. The
// HTTP/1.1 server makes a Request of each message it reads and writes the
// Response back; an HTTP/2 stream can feed the same handler with a body
// reader of its own. Bodies stream both ways: the handler pulls request
// bytes as it needs them (an HTTP/1.1 server answers "100 Continue" at the
// first pull) and hands back a response body that the server pulls piece
// by piece, so no whole file is ever held in memory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/src/result.h"

namespace zarnu_webdav::dav {

namespace http = boost::beast::http;
using zarnu_common::Unit;

// Why a request body could not be had whole.
enum class BodyError {
  Cut,        // the client went away, ended it short or stalled past the bound
  Malformed,  // its framing is broken (chunked encoding)
};

class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Whether the request carries a body at all (a length above 0, or
  // chunked).
  virtual bool present() const = 0;
  // The next `max` bytes of the body, fewer only where it ends; empty once
  // it has ended. A body that cannot be had whole is an error, never a
  // shorter body.
  virtual boost::asio::awaitable<zarnu_common::Result<std::string, BodyError>> read(std::size_t max) = 0;
};

struct Request {
  http::verb method = http::verb::unknown;
  // The request target as sent: origin form, absolute form or "*".
  std::string target;
  // The Host field (HTTP/2: ":authority"); empty when none came.
  std::string authority;
  http::fields fields;
  RequestBody* body = nullptr;  // never null while the handler runs
};

class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // The next piece; empty at the end. The server has the first piece
  // before it sends the answer's header, so that a failure then is
  // answered with the status it carries instead (504 for content that the
  // IPFS node did not deliver in time). A later failure means the rest
  // cannot be had: the server ends the connection (HTTP/2: the stream),
  // and the client sees a short body.
  virtual boost::asio::awaitable<zarnu_common::Result<std::string, http::status>> next() = 0;
  // Releases what the body holds (an open file). The server calls it once,
  // whether or not the body went out whole.
  virtual boost::asio::awaitable<void> finish() = 0;
};

struct Response {
  http::status status = http::status::ok;
  http::fields fields;
  // A small body, held whole.
  std::string body;
  // A body streamed piece by piece, after `body`.
  std::unique_ptr<ResponseBody> stream;
  // The announced length when it is not body.size(): a streamed body, or
  // the answer to HEAD (which sends no body at all).
  std::optional<std::uint64_t> length;
  // The connection must end after this answer (a request body that was
  // not read whole).
  bool close = false;
};

}  // namespace zarnu_webdav::dav
