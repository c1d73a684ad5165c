#include "cloud_fixture.hpp"

#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include "common/codec.hpp"
#include "common/hash.hpp"
#include "convex_client/auth_payload.hpp"
#include "db/runtime_settings.hpp"

namespace vornelith::migrate::testing {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test crypto: ") + what);
}

const unsigned char* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

EVP_PKEY* peer_key(const std::string& point) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  check(bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) &&
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        "params");
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  check(ctx && EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1,
        "peer key");
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

std::string hkdf(const std::string& secret) {
  const std::string info = "vornelith-session-key-v1";
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::string out(32, '\0');
  size_t len = out.size();
  check(ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, u8(secret), static_cast<int>(secret.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, u8(info), static_cast<int>(info.size())) == 1 &&
            EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) == 1,
        "hkdf");
  EVP_PKEY_CTX_free(ctx);
  return out;
}

std::string gcm_seal(const std::string& key, const std::string& plain) {
  std::string nonce(12, '\0');
  check(RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 12) == 1, "nonce");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string cipher(plain.size() + 16, '\0');
  int n = 0, tail = 0;
  check(ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) == 1, "gcm init");
  if (!plain.empty())
    check(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n, u8(plain),
                            static_cast<int>(plain.size())) == 1,
          "gcm update");
  check(EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + n, &tail) == 1, "gcm final");
  std::string tag(16, '\0');
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1, "gcm tag");
  EVP_CIPHER_CTX_free(ctx);
  cipher.resize(static_cast<size_t>(n + tail));
  return nonce + cipher + tag;
}

}  // namespace

std::string public_point_of(const std::string& scalar) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* k = BN_bin2bn(u8(scalar), static_cast<int>(scalar.size()), nullptr);
  EC_POINT* point = EC_POINT_new(group);
  check(group && k && point && EC_POINT_mul(group, point, k, nullptr, nullptr, nullptr) == 1, "public point");
  std::string out(65, '\0');
  size_t n = EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, reinterpret_cast<unsigned char*>(out.data()),
                                out.size(), nullptr);
  out.resize(n);
  EC_POINT_free(point);
  BN_free(k);
  EC_GROUP_free(group);
  return out;
}

std::string wrap_for_device(const std::string& content_key, const std::string& device_public_point, bool compressed) {
  EVP_PKEY* ephemeral = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(ephemeral != nullptr, "ephemeral key");
  std::string point(65, '\0');
  size_t point_len = 0;
  check(EVP_PKEY_get_octet_string_param(ephemeral, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        reinterpret_cast<unsigned char*>(point.data()), point.size(), &point_len) == 1,
        "encoded point");
  point.resize(point_len);
  check(point_len == 65 && point[0] == '\x04', "uncompressed point");
  // SEC1 compressed: the parity of y in the tag, then x.
  if (compressed) point = std::string(1, static_cast<char>(0x02 | (point[64] & 1))) + point.substr(1, 32);

  EVP_PKEY* peer = peer_key(device_public_point);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ephemeral, nullptr);
  size_t secret_len = 0;
  check(ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, nullptr, &secret_len) == 1,
        "ecdh");
  std::string secret(secret_len, '\0');
  check(EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(secret.data()), &secret_len) == 1, "ecdh derive");
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(ephemeral);
  return point + gcm_seal(hkdf(secret), content_key);
}

std::string seal_artifact(const std::string& key32, const std::string& plain) { return gcm_seal(key32, plain); }

std::shared_ptr<http::Client> loopback_client(std::chrono::seconds read_timeout) {
  http::ClientConfig config;
  config.allow_plain_http_to_loopback = true;
  config.read_timeout = read_timeout;
  config.connect_timeout = std::chrono::milliseconds(2000);
  return std::make_shared<http::Client>(config);
}

void StoredDevice::store_keypair(const db::Database& db) const {
  codec::Json pair = {{"publicKey", base64_encode(keys.public_key)}, {"privateKey", base64_encode(keys.private_key)}};
  db::set_setting(db, convex_client::crypto::kDeviceKeypairSetting, codec::dump(pair));
}

void StoredDevice::store_device_id(const db::Database& db) const { db::set_setting(db, db::kDeviceIdKey, device_id); }

void StoredDevice::store_credential(const db::Database& db) const {
  db::set_setting(db, convex_client::kConvexAuthPayloadSetting, credential_json);
}

}  // namespace vornelith::migrate::testing
