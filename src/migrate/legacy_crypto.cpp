#include "migrate/legacy_crypto.hpp"

#include <memory>
#include <optional>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>

#include "convex_client/crypto.hpp"

namespace vornelith::migrate {

namespace {

using convex_client::crypto::wipe;

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
constexpr size_t kCompressedPoint = 33;
constexpr size_t kUncompressedPoint = 65;
constexpr std::string_view kWrapInfo = "vornelith-session-key-v1";
// The text the key readers' failures carry.
constexpr std::string_view kCryptoError = "crypto error";

struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct BnClearFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Bignum = std::unique_ptr<BIGNUM, BnClearFree>;

// Secret bytes that are zeroed on every way out of the scope that holds them.
struct Wiped {
  std::string bytes;
  explicit Wiped(size_t n) : bytes(n, '\0') {}
  ~Wiped() { wipe(bytes); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes.data()); }
};

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A failure of the library itself (no memory): its queue is cleared so no later call sees it.
[[noreturn]] void library_failure() {
  ERR_clear_error();
  throw LegacyCryptoError(std::string(kCryptoError));
}

Group p256() {
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) library_failure();
  return group;
}

// A SEC1 point of exactly the form its length names (0x02/0x03 compressed, 0x04 uncompressed;
// the hybrid forms the library would also take are not ones the wrapping writes), on the curve.
Point read_point(const EC_GROUP* group, std::string_view octets, BN_CTX* ctx) {
  const unsigned char tag = octets.empty() ? 0 : static_cast<unsigned char>(octets[0]);
  const bool form_ok = octets.size() == kCompressedPoint ? (tag == 0x02 || tag == 0x03)
                                                         : (octets.size() == kUncompressedPoint && tag == 0x04);
  if (!form_ok) return nullptr;
  Point point(EC_POINT_new(group));
  if (!point) library_failure();
  if (EC_POINT_oct2point(group, point.get(), u8(octets), octets.size(), ctx) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return point;
}

// The scalar in [1, n-1]; 24 to 32 big-endian bytes.
Bignum read_scalar(const EC_GROUP* group, std::string_view bytes) {
  if (bytes.size() < 24 || bytes.size() > kKeySize) return nullptr;
  Bignum scalar(BN_secure_new());
  if (!scalar) library_failure();
  BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);
  if (!BN_bin2bn(u8(bytes), static_cast<int>(bytes.size()), scalar.get())) library_failure();
  if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group)) >= 0) return nullptr;
  return scalar;
}

// AES-256-GCM open without associated data; nothing when the tag does not verify.
std::optional<std::string> open_gcm(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                                    std::string_view tag) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) library_failure();
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1)
    library_failure();
  std::string plain(ciphertext.size(), '\0');
  int written = 0;
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written, u8(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1)
    library_failure();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<char*>(tag.data())) != 1)
    library_failure();
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &tail) != 1) {
    ERR_clear_error();
    wipe(plain);
    return std::nullopt;
  }
  plain.resize(static_cast<size_t>(written + tail));
  return plain;
}

void hkdf_sha256(std::string_view ikm, std::string_view info, unsigned char* out, size_t out_len) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) library_failure();
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) library_failure();
  char digest[] = "SHA256";
  // No salt: HKDF then keys its extract step with a hash length of zeros.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  if (EVP_KDF_derive(ctx.get(), out, out_len, params) != 1) library_failure();
}

}  // namespace

ContentKey::ContentKey(std::string_view bytes32) : bytes_(bytes32) {}
ContentKey::~ContentKey() { wipe(bytes_); }

std::string unwrap_session_key(std::string_view wrapped, std::string_view device_private_key) {
  constexpr std::string_view kTooShort = "Wrapped key too short for ephemeral public key";
  if (wrapped.size() <= kCompressedPoint) throw LegacyCryptoError(std::string(kTooShort));

  Group group = p256();
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
  if (!ctx) library_failure();

  size_t ephemeral_size = kCompressedPoint;
  Point ephemeral = read_point(group.get(), wrapped.substr(0, kCompressedPoint), ctx.get());
  if (!ephemeral) {
    if (wrapped.size() <= kUncompressedPoint) throw LegacyCryptoError(std::string(kTooShort));
    ephemeral = read_point(group.get(), wrapped.substr(0, kUncompressedPoint), ctx.get());
    if (!ephemeral) throw LegacyCryptoError("Invalid ephemeral public key: " + std::string(kCryptoError));
    ephemeral_size = kUncompressedPoint;
  }

  Bignum scalar = read_scalar(group.get(), device_private_key);
  if (!scalar) throw LegacyCryptoError("Invalid device private key: " + std::string(kCryptoError));

  Wiped shared(kKeySize);
  {
    Point product(EC_POINT_new(group.get()));
    Bignum x(BN_secure_new());
    if (!product || !x) library_failure();
    if (EC_POINT_mul(group.get(), product.get(), nullptr, ephemeral.get(), scalar.get(), ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(group.get(), product.get()) ||
        EC_POINT_get_affine_coordinates(group.get(), product.get(), x.get(), nullptr, ctx.get()) != 1 ||
        BN_bn2binpad(x.get(), shared.data(), static_cast<int>(kKeySize)) != static_cast<int>(kKeySize))
      library_failure();
  }
  Wiped wrapping_key(kKeySize);
  hkdf_sha256(shared.bytes, kWrapInfo, wrapping_key.data(), kKeySize);

  std::string_view rest = wrapped.substr(ephemeral_size);
  if (rest.size() < kNonceSize + kTagSize) throw LegacyCryptoError("Wrapped ciphertext too short");
  std::optional<std::string> plain =
      open_gcm(wrapping_key.bytes, rest.substr(0, kNonceSize),
               rest.substr(kNonceSize, rest.size() - kNonceSize - kTagSize), rest.substr(rest.size() - kTagSize));
  if (!plain) throw LegacyCryptoError("Decryption failed");
  if (plain->size() != kKeySize) {
    const size_t length = plain->size();
    wipe(*plain);
    throw LegacyCryptoError("Unwrapped key has wrong length: " + std::to_string(length) + " (expected 32)");
  }
  return std::move(*plain);
}

SharedContentKey content_key_from_bytes(std::string_view bytes32) {
  if (bytes32.size() != kKeySize) throw std::invalid_argument("a content key is 32 bytes");
  return std::make_shared<const ContentKey>(bytes32);
}

std::string decrypt_artifact(const ContentKey& key, std::string_view blob) {
  if (blob.size() < kNonceSize + kTagSize) throw LegacyCryptoError("Encrypted blob too short");
  std::optional<std::string> plain =
      open_gcm(key.bytes(), blob.substr(0, kNonceSize), blob.substr(kNonceSize, blob.size() - kNonceSize - kTagSize),
               blob.substr(blob.size() - kTagSize));
  if (!plain) throw LegacyCryptoError("Decryption failed");
  return std::move(*plain);
}

}  // namespace vornelith::migrate
