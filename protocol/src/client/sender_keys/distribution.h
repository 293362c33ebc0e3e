// The receiving copies of sender-key chains, one client_distribution row
// per sender: the store job turns a sender's `Distribution` into a row, and
// the decrypt job opens one change event with it and advances it.
//
// `MUTEX` serialises every read-modify-write of client_distribution in the
// process, so no advanced record is lost to a concurrent job. Only these
// two jobs take it; neither takes the sending chains' mutex as well.
//
// Every job runs on the blocking pool (job.h); callers just await it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "common/src/async_lock.h"
#include "protocol/src/client/error.h"
#include "protocol/src/client/messages/messages.h"
#include "protocol/src/client/sender_keys/cipher.h"

namespace zarnu_protocol::client::distribution {

using Bytes = sender_keys::Bytes;

// Process-wide, made on first use.
zarnu_common::AsyncMutex& MUTEX();

// The decrypt job: E30001 when no row holds the sender's chain; E30010 for
// a damaged row, a message the chain cannot open (foreign chain, bad
// signature, an iteration already used, too far ahead). The advanced record
// is stored before the plaintext is returned; when it cannot be stored the
// plaintext is dropped and the row stays as it was.
boost::asio::awaitable<Result<Bytes>> decrypt(std::string sender, Bytes ciphertext);

// The store job: the sender's row becomes a fresh receiving record built
// from `distr.message` alone; an earlier row of that sender is replaced,
// not extended, so it starts again at the distribution's iteration.
boost::asio::awaitable<Result<zarnu_common::Unit>> store(messages::Distribution distr);

}  // namespace zarnu_protocol::client::distribution
