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

#include "common/src/kinded_error.h"
#include "libp2p/src/multiaddr.h"
#include "libp2p/src/peer_id.h"
#include "protocol/src/p2p/error.h"

namespace zarnu_protocol::client::connection::error {

enum class ErrorKind { Transport, Address, KeeperId, Send, Dial };

class Error : public zarnu_common::KindedError<ErrorKind> {
 public:
  Error(const p2p::error::Error& e) : KindedError(Kind::Transport, e.text()) {}
  Error(const libp2p::MultiaddrError& e) : KindedError(Kind::Address, "[E30100] " + e.message()) {}
  Error(const libp2p::PeerIdError& e)
      : KindedError(Kind::KeeperId, "[E30101] peer id decoding error `" + e.message() + "`") {}

  static Error send() { return Error(Kind::Send, "[E30102] send failed because receiver is gone"); }
  static Error dial(const std::string& why) { return Error(Kind::Dial, "[E30103] " + why); }

 private:
  using KindedError::KindedError;
};

}  // namespace zarnu_protocol::client::connection::error
