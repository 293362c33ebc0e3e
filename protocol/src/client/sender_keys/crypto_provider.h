// The cryptography that libsignal-protocol-c asks its caller for, on
// OpenSSL: HMAC-SHA256, SHA-512, AES-CBC with PKCS#5 padding and AES-CTR
// (128, 192 or 256-bit keys), and random bytes from the process's one
// random source.
//
// The provider holds no state of its own; every digest or MAC context it
// hands out belongs to the one library call that asked for it. Safe to use
// from any thread.
#pragma once

#include <signal/signal_protocol.h>

namespace zarnu_protocol::client::sender_keys {

const signal_crypto_provider& openssl_crypto_provider();

}  // namespace zarnu_protocol::client::sender_keys
