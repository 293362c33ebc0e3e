// The connection error: what opening a keeper connection, or handing a
// request to its event loop, can fail with. Its text is what callers show;
// the client error wraps it unchanged.
//   Transport  the transport error unchanged ("[E31000] ", "[E31001] ",
//              "[E31002] " and their detail)
//   Address    "[E30100] " and the multiaddress parser's message
//   KeeperId   "[E30101] peer id decoding error `" and the peer-id
//              parser's message and "`"
//   Send       "[E30102] send failed because receiver is gone"
//   Dial       "[E30103] " and why the way through the keeper's relay failed
// Values; callable from any thread.
#pragma once

#include <string>
#include <utility>

#include "libp2p/src/multiaddr.h"
#include "libp2p/src/peer_id.h"
#include "protocol/src/p2p/error.h"

namespace zarnu_protocol::client::connection::error {

class Error {
 public:
  enum class Kind { Transport, Address, KeeperId, Send, Dial };

  Error(const p2p::error::Error& e) : kind_(Kind::Transport), text_(e.text()) {}
  Error(const libp2p::MultiaddrError& e) : kind_(Kind::Address), text_("[E30100] " + e.message()) {}
  Error(const libp2p::PeerIdError& e)
      : kind_(Kind::KeeperId), text_("[E30101] peer id decoding error `" + e.message() + "`") {}

  static Error send() { return Error(Kind::Send, "[E30102] send failed because receiver is gone"); }
  static Error dial(const std::string& why) { return Error(Kind::Dial, "[E30103] " + why); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace zarnu_protocol::client::connection::error
