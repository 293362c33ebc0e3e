# Sender keys (included from protocol/).

# The group cipher on libsignal-protocol-c with an OpenSSL crypto provider;
# knows nothing of shares or tables.
zarnu_library(zarnu_sender_key_cipher
  SOURCES
    src/client/sender_keys/cipher.cpp
    src/client/sender_keys/crypto_provider.cpp
  DEPS PkgConfig::SIGNAL zarnu_openssl zarnu_common)

zarnu_unit_test(sender_key_cipher_tests
  SOURCES tests/client/sender_keys/cipher_test.cpp
  DEPS zarnu_sender_key_cipher libp2p)

# Chains of shares and the jobs over the client store.
zarnu_library(zarnu_client_sender_keys
  SOURCES
    src/client/sender_keys/distribution.cpp
    src/client/sender_keys/my_distribution.cpp
  DEPS zarnu_sender_key_cipher zarnu_protocol_store Boost::headers)

zarnu_unit_test(sender_key_jobs_tests
  SOURCES tests/client/sender_keys/jobs_test.cpp
  DEPS zarnu_client_sender_keys)

zarnu_fuzz_target(sender_keys_fuzz SOURCES fuzz/sender_keys_fuzz.cpp DEPS zarnu_sender_key_cipher libp2p
  SEEDS fuzz/seeds/sender_keys)
