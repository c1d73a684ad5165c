#include "convex_client/crypto.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace vornelith::convex_client::crypto {

namespace {

[[noreturn]] void fail(const char* step) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error(std::string(step) + ": " + text);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BnClearFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};

}  // namespace

void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

DeviceKeyPair::~DeviceKeyPair() { wipe(private_key); }

DeviceKeyPair generate_device_keypair() {
  // OpenSSL draws the scalar uniformly from [1, n-1] with its secure generator.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail("key generation");

  BIGNUM* raw_scalar = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw_scalar) != 1) fail("private key");
  std::unique_ptr<BIGNUM, BnClearFree> scalar(raw_scalar);
  if (BN_is_zero(scalar.get())) throw std::runtime_error("private key: zero scalar");

  DeviceKeyPair pair;
  pair.private_key.assign(32, '\0');
  if (BN_bn2binpad(scalar.get(), reinterpret_cast<unsigned char*>(pair.private_key.data()), 32) != 32)
    fail("private key encoding");

  // Uncompressed whatever the key's own default form.
  if (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1)
    fail("public key format");
  pair.public_key.assign(65, '\0');
  size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      reinterpret_cast<unsigned char*>(pair.public_key.data()), pair.public_key.size(),
                                      &length) != 1)
    fail("public key encoding");
  if (length != 65 || pair.public_key[0] != 0x04) throw std::runtime_error("public key encoding: not an uncompressed point");
  return pair;
}

}  // namespace vornelith::convex_client::crypto
