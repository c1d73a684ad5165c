#include "sharing/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstring>

#include "common/codec.hpp"

namespace vornelith::sharing {

namespace {

constexpr std::string_view kSalt = "qumbrasol-k4p-w8";
constexpr std::string_view kInfo = "session-key";

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u(char* p) { return reinterpret_cast<unsigned char*>(p); }

// A thread's cipher contexts with the last key it used already set: a context made and keyed
// for every frame costs more than sealing a keystroke (a fresh nonce is all a frame needs).
struct KeyedContexts {
  std::string key;
  CipherCtx seal;
  CipherCtx open;
  bool ready = false;
};

KeyedContexts* keyed_contexts(const SessionKey& key) {
  thread_local KeyedContexts contexts;
  if (contexts.ready && contexts.key == key.bytes()) return &contexts;
  contexts.ready = false;
  bool ok = contexts.seal.p && contexts.open.p &&
            EVP_EncryptInit_ex(contexts.seal.p, aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(contexts.seal.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_EncryptInit_ex(contexts.seal.p, nullptr, nullptr, u(key.bytes()), nullptr) == 1 &&
            EVP_DecryptInit_ex(contexts.open.p, aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(contexts.open.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(contexts.open.p, nullptr, nullptr, u(key.bytes()), nullptr) == 1;
  if (!ok) return nullptr;
  contexts.key = key.bytes();
  contexts.ready = true;
  return &contexts;
}

// Forks so far: a child must not use nonces its parent drew (and may use too).
std::atomic<unsigned> forks{0};
[[maybe_unused]] const int fork_watch = pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); });

// A fresh random nonce. They are drawn from the system's generator a few hundred at a time:
// one draw per frame costs more than sealing a keystroke.
void fresh_nonce(unsigned char* out) {
  struct Pool {
    unsigned char bytes[kNonceLen * 256];
    size_t next = sizeof bytes;
    unsigned forks = 0;
  };
  thread_local Pool pool;
  const unsigned now = forks.load(std::memory_order_relaxed);
  if (pool.next == sizeof pool.bytes || pool.forks != now) {
    if (RAND_bytes(pool.bytes, sizeof pool.bytes) != 1) throw std::runtime_error("System RNG should not fail");
    pool.next = 0;
    pool.forks = now;
  }
  std::memcpy(out, pool.bytes + pool.next, kNonceLen);
  pool.next += kNonceLen;
}

// Seals `parts` (joined) into out[offset..]: nonce, ciphertext, tag.
void seal_into(const SessionKey& key, std::string& out, size_t offset, std::string_view head, std::string_view data) {
  char* nonce = out.data() + offset;
  fresh_nonce(u(nonce));
  unsigned char* ct = u(out.data() + offset + kNonceLen);
  KeyedContexts* keyed = keyed_contexts(key);
  EVP_CIPHER_CTX* ctx = keyed ? keyed->seal.p : nullptr;
  int len = 0, fin = 0, len2 = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, u(nonce)) == 1;
  if (ok && !head.empty()) ok = EVP_EncryptUpdate(ctx, ct, &len, u(head), static_cast<int>(head.size())) == 1;
  if (ok && !data.empty()) ok = EVP_EncryptUpdate(ctx, ct + len, &len2, u(data), static_cast<int>(data.size())) == 1;
  size_t n = head.size() + data.size();
  if (!ok || EVP_EncryptFinal_ex(ctx, ct + len + len2, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, ct + n) != 1) {
    throw std::runtime_error("AES-GCM seal should not fail");
  }
}

}  // namespace

SessionKey::SessionKey(std::string bytes) : bytes_(std::move(bytes)) {
  if (bytes_.size() != 32) throw std::runtime_error("AES-256-GCM key creation should never fail for 32-byte input");
}

SessionKeyHandle derive_session_key(std::string_view token) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) throw std::runtime_error("HKDF expand should never fail for valid algorithm");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) throw std::runtime_error("HKDF expand should never fail for valid algorithm");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digest, 0),
      OSSL_PARAM_construct_octet_string("salt", const_cast<char*>(kSalt.data()), kSalt.size()),
      OSSL_PARAM_construct_octet_string("key", const_cast<char*>(token.data()), token.size()),
      OSSL_PARAM_construct_octet_string("info", const_cast<char*>(kInfo.data()), kInfo.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(32, '\0');
  int rc = EVP_KDF_derive(ctx, u(out.data()), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) throw std::runtime_error("HKDF fill should never fail for 32-byte output");
  return std::make_shared<const SessionKey>(std::move(out));
}

std::string encrypt(const SessionKey& key, std::string_view data) {
  std::string out(data.size() + kSealOverhead, '\0');
  seal_into(key, out, 0, {}, data);
  return out;
}

std::string decrypt(const SessionKey& key, std::string_view blob) {
  if (blob.size() < kSealOverhead) throw CryptoError("Encrypted blob too short");
  size_t n = blob.size() - kSealOverhead;
  std::string plain(n, '\0');
  KeyedContexts* keyed = keyed_contexts(key);
  EVP_CIPHER_CTX* ctx = keyed ? keyed->open.p : nullptr;
  int len = 0, fin = 0;
  unsigned char tag[kTagLen];
  std::memcpy(tag, blob.data() + kNonceLen + n, kTagLen);
  bool ok = ctx && EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, u(blob)) == 1;
  if (ok && n > 0)
    ok = EVP_DecryptUpdate(ctx, u(plain.data()), &len, u(blob) + kNonceLen, static_cast<int>(n)) == 1;
  if (!ok || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, u(plain.data()) + len, &fin) != 1) {
    throw CryptoError("Decryption failed");
  }
  return plain;
}

std::string decrypt_control(const SessionKey& key, std::string_view blob) {
  std::string plain = decrypt(key, blob);
  if (!codec::utf8_valid(plain)) throw CryptoError("Invalid UTF-8 in decrypted control message");
  return plain;
}

std::string encrypt_binary_frame(const SessionKey& key, uint8_t frame_type, std::string_view data) {
  std::string out(1 + data.size() + kSealOverhead, '\0');
  out[0] = static_cast<char>(frame_type);
  seal_into(key, out, 1, {}, data);
  return out;
}

std::string encrypt_whole(const SessionKey& key, uint8_t kind, std::string_view body) {
  const char head = static_cast<char>(kind);
  std::string out(1 + body.size() + kSealOverhead, '\0');
  seal_into(key, out, 0, std::string_view(&head, 1), body);
  return out;
}

std::string guest_addressed_frame(std::string_view guest_id, std::string_view inner) {
  std::string out;
  out.reserve(5 + guest_id.size() + inner.size());
  out.push_back(static_cast<char>(kFrameGuestAddressed));
  auto n = static_cast<uint32_t>(guest_id.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(guest_id);
  out.append(inner);
  return out;
}

}  // namespace vornelith::sharing
