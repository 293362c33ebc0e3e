# Admission: the RSA keys of passes, invites, passes and joining
# (included from protocol/).

# The RSA keys of passes and the sealing of verdicts, on OpenSSL 3.
zarnu_library(zarnu_client_rsa
  SOURCES src/client/rsa/rsa.cpp
  DEPS zarnu_openssl zarnu_common Boost::headers)

zarnu_unit_test(client_rsa_tests
  SOURCES tests/client/rsa_test.cpp
  DEPS zarnu_client_rsa libp2p)

zarnu_fuzz_target(client_rsa_key_fuzz SOURCES fuzz/rsa_key_fuzz.cpp DEPS zarnu_client_rsa
  SEEDS fuzz/seeds/rsa_key)

# Pass contents, verdicts, mounts and the admission commands, part of the
# client.
target_sources(zarnu_protocol PRIVATE
  src/client/pass_content.cpp
  src/client/commands/invite/create.cpp
  src/client/commands/pass/accept.cpp
  src/client/commands/pass/create.cpp
  src/client/commands/pass/join.cpp
  src/client/commands/pass/ls.cpp
  src/client/commands/pass/reject.cpp
  src/client/commands/pass/mount.cpp
  src/client/commands/pass/newcomer.cpp
  src/client/commands/pass/outputs.cpp
  src/client/commands/pass/pending.cpp
  src/client/commands/pass/verdict.cpp)
target_link_libraries(zarnu_protocol PUBLIC zarnu_client_rsa)

zarnu_unit_test(admission_tests
  SOURCES tests/client/commands/admission_test.cpp
  DEPS zarnu_protocol)
