// Owning handles for libsignal-protocol-c objects. The library counts
// references on its objects and frees buffers, contexts and builders with
// functions of their own; each handle here gives one of those back exactly
// once, on every path.
#pragma once

#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/signal_protocol.h>

#include <memory>

namespace zarnu_protocol::client::sender_keys {

// Every counted object of the library begins with its signal_type_base.
struct Unref {
  void operator()(void* object) const {
    if (object != nullptr) signal_type_unref(static_cast<signal_type_base*>(object));
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

// Buffers may hold chain keys and plaintext: they are wiped when freed.
struct BufferFree {
  void operator()(signal_buffer* buffer) const { signal_buffer_bzero_free(buffer); }
};
using Buffer = std::unique_ptr<signal_buffer, BufferFree>;

struct ContextFree {
  void operator()(signal_context* context) const { signal_context_destroy(context); }
};
using ContextHandle = std::unique_ptr<signal_context, ContextFree>;

struct StoreContextFree {
  void operator()(signal_protocol_store_context* context) const { signal_protocol_store_context_destroy(context); }
};
using StoreContextHandle = std::unique_ptr<signal_protocol_store_context, StoreContextFree>;

struct GroupCipherFree {
  void operator()(group_cipher* cipher) const { group_cipher_free(cipher); }
};
using GroupCipherHandle = std::unique_ptr<group_cipher, GroupCipherFree>;

struct SessionBuilderFree {
  void operator()(group_session_builder* builder) const { group_session_builder_free(builder); }
};
using SessionBuilderHandle = std::unique_ptr<group_session_builder, SessionBuilderFree>;

}  // namespace zarnu_protocol::client::sender_keys
