// Anonymous group credentials over libsodium's ristretto255: the group keys,
// uid ciphertexts, blob encryption and auth credentials the keeper and its
// members use. Free of Zarnu's other types.
//
// Who calls what:
// - every member: GroupMasterKey → GroupSecretParams::derive → group_id(),
//   public_params(), encrypt_aci(), encrypt_blob() / decrypt_blob();
// - the keeper: ServerSecretParams::generate once per process, issue() per
//   Credential request, verify() per permissioned request; it decodes
//   GroupPublicParams, AuthCredentialPresentation and UidCiphertext;
// - a member loading a share: ServerPublicParams::deserialize (KeeperPublic),
//   AuthCredentialResponse::deserialize, receive(), present().
//
// Decoders return Decoded<T> (the serialiser's text on failure, to follow
// "[E30012] " or "[E32207] "); checks return std::optional (empty means
// "verification failure": E30011 for the member, E32206 for the keeper).
// Randomised operations take one 32-byte Randomness and draw nothing else.
// Everything is callable from any thread.
#pragma once

#include "groupcred/src/auth_credential.h"  // IWYU pragma: export
#include "groupcred/src/group_params.h"     // IWYU pragma: export
#include "groupcred/src/server_params.h"    // IWYU pragma: export
#include "groupcred/src/types.h"            // IWYU pragma: export
#include "groupcred/src/uid_ciphertext.h"   // IWYU pragma: export
