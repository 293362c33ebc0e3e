// A stream's task: its request to the handler, the body pulled as the
// handler reads it, and the answer streamed back within the connection's
// budget.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <functional>
#include <vector>

#include "webdav/src/http/framing.h"
#include "webdav/src/http/http2_session.h"

namespace zarnu_webdav::server::h2 {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using zarnu_common::Err;

// --- The body of a stream's request, as the handler reads it ---

class StreamBody final : public dav::RequestBody {
 public:
  using ReadFn = std::function<asio::awaitable<zarnu_common::Result<std::string, dav::BodyError>>(std::size_t)>;
  StreamBody(bool present, ReadFn read) : present_(present), read_(std::move(read)) {}
  bool present() const override { return present_; }
  asio::awaitable<zarnu_common::Result<std::string, dav::BodyError>> read(std::size_t max) override {
    co_return co_await read_(max);
  }

 private:
  bool present_;
  ReadFn read_;
};

}  // namespace

// --- A stream's task ---

asio::awaitable<void> Session::serve_stream(std::shared_ptr<Session> self, std::shared_ptr<Stream> stream) {
  dav::Response response;
  if (stream->too_large) {
    response.status = http::status::request_header_fields_too_large;
  } else {
    StreamBody body(stream->body_present(), [self, stream](std::size_t max) { return self->read_body(*stream, max); });
    stream->request.body = &body;
    response = co_await self->handler_->handle(stream->request);
    stream->request.body = nullptr;
  }
  self->stop_reading(*stream);
  if (!stream->closed) co_await self->respond(*stream, response);
  if (response.stream) co_await response.stream->finish();
}

asio::awaitable<zarnu_common::Result<std::string, dav::BodyError>> Session::read_body(Stream& stream, std::size_t max) {
  if (stream.expects_continue) {
    // The client waits for our word before it sends the body.
    stream.expects_continue = false;
    if (!stream.in_ended && !stream.closed) {
      const std::string name = ":status", value = "100";
      const nghttp2_nv go_on = header(name, value);
      nghttp2_submit_headers(session_.get(), NGHTTP2_FLAG_NONE, stream.id, nullptr, &go_on, 1, nullptr);
      kick();
    }
  }
  std::string out;
  while (out.size() < max) {
    if (stream.closed) {
      stream.waiting_since = Clock::time_point::max();
      co_return Err(dav::BodyError::Cut);
    }
    if (stream.unread() > 0) {
      const std::size_t n = std::min(stream.unread(), max - out.size());
      out.append(stream.in, stream.in_at, n);
      take(stream, n);
      // The client moves: the next wait is bounded afresh.
      stream.waiting_since = Clock::time_point::max();
      continue;
    }
    if (stream.in_ended) break;
    if (stream.waiting_since == Clock::time_point::max()) stream.waiting_since = Clock::now();
    co_await stream.wake.wait();
  }
  stream.waiting_since = Clock::time_point::max();
  co_return out;
}

// The handler took `n` bytes: the client may send as many more.
void Session::take(Stream& stream, std::size_t n) {
  stream.in_at += n;
  if (stream.in_at == stream.in.size()) {
    stream.in.clear();
    stream.in_at = 0;
  } else if (2 * stream.in_at >= stream.in.size()) {
    stream.in.erase(0, stream.in_at);
    stream.in_at = 0;
  }
  nghttp2_session_consume(session_.get(), stream.id, n);
  kick();
}

void Session::stop_reading(Stream& stream) {
  stream.reading = false;
  stream.waiting_since = Clock::time_point::max();
  if (!stream.closed && stream.unread() > 0) take(stream, stream.unread());
}

asio::awaitable<void> Session::respond(Stream& stream, dav::Response& response) {
  const bool no_body = has_no_body(response.status);
  const bool head = stream.request.method == http::verb::head;
  const std::uint64_t length = response.length.value_or(response.body.size());
  // A streamed body's first piece is had before the header goes out: one
  // that cannot be had is answered with the status the body gives instead.
  std::optional<zarnu_common::Result<std::string, http::status>> first;
  if (response.stream && !no_body && !head && length > 0) {
    first = co_await next_piece(stream, *response.stream);
    if (stream.closed) co_return;
    if (!*first) {
      dav::Response instead;
      instead.status = first->error();
      co_return co_await respond(stream, instead);
    }
  }
  const auto fields = answer_fields(response);
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : fields) nva.push_back(header(name, value));

  if (no_body || head || length == 0) {
    nghttp2_submit_response(session_.get(), stream.id, nva.data(), nva.size(), nullptr);
    kick();
    co_return;
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_answer;
  if (nghttp2_submit_response(session_.get(), stream.id, nva.data(), nva.size(), &provider) != 0) co_return;
  std::uint64_t given = response.body.size();
  give(stream, std::move(response.body));
  bool whole = true;
  if (response.stream) {
    auto piece = std::move(*first);
    while (true) {
      if (!piece || stream.closed) {
        whole = false;
        break;
      }
      if (piece->empty()) break;
      given += piece->size();
      if (given > length) {
        whole = false;
        break;
      }
      give(stream, std::move(*piece));
      // The piece goes out while the next is fetched.
      auto [open, following] = co_await (sent(stream) && next_piece(stream, *response.stream));
      if (!open) {
        whole = false;
        break;
      }
      piece = std::move(following);
    }
  }
  if (stream.closed) co_return;
  if (!whole || given != length) {
    // The client must not take a short body for the whole one.
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
  } else {
    stream.out_ended = true;
    if (stream.deferred) {
      stream.deferred = false;
      nghttp2_session_resume_data(session_.get(), stream.id);
    }
  }
  kick();
}

void Session::give(Stream& stream, std::string piece) {
  if (piece.empty() || stream.closed) return;
  buffered_ += piece.size();
  if (stream.unsent() == 0) {
    stream.out = std::move(piece);
    stream.out_at = 0;
  } else {
    stream.out.append(piece);
  }
  if (stream.deferred) {
    stream.deferred = false;
    nghttp2_session_resume_data(session_.get(), stream.id);
  }
  kick();
}

// Whether what the stream holds went out to nghttp2 (false: the stream
// closed first).
asio::awaitable<bool> Session::sent(Stream& stream) {
  if (stream.unsent() > 0 && !stream.closed) stream.waiting_since = Clock::now();
  while (stream.unsent() > 0 && !stream.closed) co_await stream.wake.wait();
  stream.waiting_since = Clock::time_point::max();
  co_return !stream.closed;
}

// The answer's next piece, once the connection has room for it.
asio::awaitable<zarnu_common::Result<std::string, http::status>> Session::next_piece(Stream& stream,
                                                                                     dav::ResponseBody& body) {
  // Room for a whole piece is taken before it is fetched, or every
  // stream would fetch one at once.
  while (buffered_ + fetching_ + kLargestPiece > kOutputBudget && !stream.closed) co_await budget_.wait();
  if (stream.closed) co_return Err(http::status::internal_server_error);
  fetching_ += kLargestPiece;
  auto piece = co_await body.next();
  fetching_ -= kLargestPiece;
  budget_.notify();
  co_return piece;
}

}  // namespace zarnu_webdav::server::h2
