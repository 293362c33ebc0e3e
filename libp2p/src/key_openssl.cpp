// Remote keys of other types than ed25519, through OpenSSL 3: parsing (DER
// SubjectPublicKeyInfo for RSA and ECDSA, a secp256k1 point) and signature
// verification over SHA-256.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>

#include "common/src/openssl_ptr.h"
#include "libp2p/src/keys.h"

namespace libp2p::detail {

namespace {

namespace openssl = zarnu_common::openssl;
using openssl::Pkey;

Pkey parse_spki(BytesView der) {
  const unsigned char* p = der.data();
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // The whole buffer must be the one structure.
  if (key && p != der.data() + der.size()) key.reset();
  return key;
}

Pkey ec_point(const char* curve, BytesView point) {
  openssl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return nullptr;
  }
  openssl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
  Pkey key(raw);
  // fromdata does not always check that the point lies on the curve.
  openssl::PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

Pkey secp256k1_point(BytesView point) {
  if (point.size() != 33 && point.size() != 65) return nullptr;
  return ec_point("secp256k1", point);
}

// One DER element: tag, then its contents; short and long length forms.
bool der_element(BytesView& in, std::uint8_t tag, BytesView& contents) {
  if (in.size() < 2 || in[0] != tag) return false;
  std::size_t len = in[1];
  std::size_t header = 2;
  if (len & 0x80) {
    const std::size_t n = len & 0x7f;
    if (n == 0 || n > 2 || in.size() < 2 + n) return false;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = len << 8 | in[2 + i];
    header += n;
  }
  if (in.size() - header < len) return false;
  contents = in.subspan(header, len);
  in = in.subspan(header + len);
  return true;
}

// js-libp2p writes an ECDSA public key not as a SubjectPublicKeyInfo but as
// SEQUENCE { INTEGER 1, [0] { curve OID }, [1] { BIT STRING point } } (the
// private-key structure without its private key). We read that form too.
Pkey js_ecdsa_key(BytesView der) {
  BytesView seq, version, params, oid, pub, bits;
  if (!der_element(der, 0x30, seq) || !der.empty()) return nullptr;
  if (!der_element(seq, 0x02, version) || version.size() != 1 || version[0] != 1) return nullptr;
  if (!der_element(seq, 0xa0, params) || !der_element(params, 0x06, oid) || !params.empty()) return nullptr;
  if (!der_element(seq, 0xa1, pub) || !der_element(pub, 0x03, bits) || !pub.empty() || !seq.empty()) return nullptr;
  if (bits.empty() || bits[0] != 0) return nullptr;
  static const struct {
    const char* curve;
    std::uint8_t oid[8];
    std::size_t size;
  } kCurves[] = {
      {"P-256", {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}, 8},
      {"P-384", {0x2b, 0x81, 0x04, 0x00, 0x22}, 5},
      {"P-521", {0x2b, 0x81, 0x04, 0x00, 0x23}, 5},
  };
  for (const auto& c : kCurves) {
    if (oid.size() == c.size && std::equal(oid.begin(), oid.end(), c.oid)) return ec_point(c.curve, bits.subspan(1));
  }
  return nullptr;
}

Pkey load(KeyType type, BytesView data, std::string& why) {
  switch (type) {
    case KeyType::Secp256k1: {
      Pkey key = secp256k1_point(data);
      if (!key) why = "not a secp256k1 point";
      return key;
    }
    case KeyType::Rsa: {
      Pkey key = parse_spki(data);
      if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        why = "not a DER RSA SubjectPublicKeyInfo";
        return nullptr;
      }
      const int bits = EVP_PKEY_get_bits(key.get());
      if (bits < 2048 || bits > 8192) {
        why = "RSA key of " + std::to_string(bits) + " bits (2048 to 8192 accepted)";
        return nullptr;
      }
      // Verifying costs in proportion to the exponent's width, and a peer
      // presents its key before it is authenticated; real keys use 65537.
      BIGNUM* raw_e = nullptr;
      if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &raw_e) != 1) {
        why = "RSA key without a public exponent";
        return nullptr;
      }
      const openssl::Ptr<BIGNUM, BN_free> e(raw_e);
      if (BN_num_bits(e.get()) > 32) {
        why = "RSA public exponent of " + std::to_string(BN_num_bits(e.get())) + " bits (32 at most accepted)";
        return nullptr;
      }
      return key;
    }
    case KeyType::Ecdsa: {
      Pkey key = parse_spki(data);
      if (!key) key = js_ecdsa_key(data);
      if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
        why = "not a DER EC SubjectPublicKeyInfo";
        return nullptr;
      }
      return key;
    }
    case KeyType::Ed25519: break;
  }
  why = "not an OpenSSL key type";
  return nullptr;
}

}  // namespace

Result<bool, KeyError> check_openssl_key(KeyType type, BytesView data) {
  std::string why;
  if (!load(type, data, why))
    return Err(KeyError{KeyError::Kind::InvalidKey, std::string(key_type_name(type)) + ": " + why});
  return true;
}

namespace {

bool digest_verify(EVP_PKEY* key, BytesView message, BytesView signature) {
  openssl::MdCtx md(EVP_MD_CTX_new());
  if (!md) return false;
  if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// r || s, each as wide as the curve's order, in DER form.
Bytes raw_ecdsa_to_der(BytesView raw) {
  openssl::EcdsaSig sig(ECDSA_SIG_new());
  const std::size_t half = raw.size() / 2;
  BIGNUM* r = BN_bin2bn(raw.data(), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig.get(), &der);
  if (n <= 0) return {};
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace

bool verify_openssl(KeyType type, BytesView key_data, BytesView message, BytesView signature) {
  std::string why;
  Pkey key = load(type, key_data, why);
  if (!key) return false;
  if (digest_verify(key.get(), message, signature)) return true;
  // js-libp2p signs ECDSA with WebCrypto, which writes r || s rather than
  // DER; a signature of exactly that width is read that way too.
  if (type == KeyType::Ecdsa) {
    const std::size_t width = static_cast<std::size_t>((EVP_PKEY_get_bits(key.get()) + 7) / 8);
    if (signature.size() == 2 * width) {
      const Bytes der = raw_ecdsa_to_der(signature);
      return !der.empty() && digest_verify(key.get(), message, der);
    }
  }
  return false;
}

}  // namespace libp2p::detail
