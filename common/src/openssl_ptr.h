// Owning pointers to OpenSSL objects, each freed by the function OpenSSL
// gives for its type, so no user of OpenSSL writes a deleter of its own.
// Header only (the target zarnu_openssl), so that the libraries we write
// can take it without the rest of common/.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace zarnu_common::openssl {

template <auto Free>
struct Freer {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <typename T, auto Free>
using Ptr = std::unique_ptr<T, Freer<Free>>;

using Pkey = Ptr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using Mac = Ptr<EVP_MAC, EVP_MAC_free>;
using MacCtx = Ptr<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using CipherCtx = Ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using ParamBld = Ptr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Ptr<OSSL_PARAM, OSSL_PARAM_free>;
using BnCtx = Ptr<BN_CTX, BN_CTX_free>;
// A number that may be part of a private key: its memory is cleared.
using SecretBn = Ptr<BIGNUM, BN_clear_free>;
using EcdsaSig = Ptr<ECDSA_SIG, ECDSA_SIG_free>;

}  // namespace zarnu_common::openssl
