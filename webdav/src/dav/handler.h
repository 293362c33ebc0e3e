// The WebDAV request handler: one Request in, one Response out, for the
// client's file tree through PeerFs. Class 1 WebDAV over HTTP: OPTIONS,
// GET and HEAD (entity tags, Last-Modified, one Range, If-Range,
// conditional requests), PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND and
// PROPPATCH of live and dead properties; and class 2: LOCK, UNLOCK and the
// If header.
//
// Every request passes the same stages in this order: the guard (Host and
// Origin must be ours), the target (decoded into a tree path, or 400),
// the method's own checks on the tree, the conditions (HTTP preconditions,
// the If header, then the locks), then the work. A PUT reads its
// body only once every check has passed, so a client that waits for
// "100 Continue" sends nothing that would be refused.
//
// One handler serves every connection of the process at once; it holds no
// state of its own besides the file system, the port and the lock system,
// which lasts as long as the handler: a stop and start of the server keeps
// the locks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "webdav/src/dav/lock_system.h"
#include "webdav/src/dav/message.h"
#include "webdav/src/fs/peer_fs.h"

namespace zarnu_webdav::dav {

class Handler {
 public:
  Handler(fs::PeerFs fs, std::uint16_t port)
      : fs_(std::move(fs)), port_(port), locks_(std::make_shared<LockSystem>()) {}

  // Never fails: every failure is an answer.
  boost::asio::awaitable<Response> handle(Request& request) const;

 private:
  fs::PeerFs fs_;
  std::uint16_t port_;
  std::shared_ptr<LockSystem> locks_;
};

}  // namespace zarnu_webdav::dav
