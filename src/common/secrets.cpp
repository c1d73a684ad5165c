#include "common/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <stdexcept>

#include "common/fs.hpp"
#include "common/hash.hpp"

namespace vornelith::secrets {

namespace {

constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

struct Ctx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(p); }
};

// The cipher looked up once: EVP_aes_256_gcm() has OpenSSL find its implementation again on every
// use, most of the time of revealing a short secret. Null when it cannot be found (the init then
// fails: no cipher is set).
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Vault::Vault(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

const std::string& Vault::key() {
  std::lock_guard lock(mutex_);
  if (key_) return *key_;
  std::error_code ec;
  if (std::filesystem::exists(key_file_, ec)) {
    std::string k = fs::read_file(key_file_);
    if (k.size() != kKeyLen) throw std::runtime_error("Secret key file " + key_file_.string() + " is damaged");
    key_ = std::move(k);
    return *key_;
  }
  fs::create_private_dirs(key_file_.parent_path());
  std::string k = random_bytes(kKeyLen);
  // O_EXCL: when another process made the key first, use that one.
  int fd = ::open(key_file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      k = fs::read_file(key_file_);
      if (k.size() != kKeyLen) throw std::runtime_error("Secret key file " + key_file_.string() + " is damaged");
      key_ = std::move(k);
      return *key_;
    }
    throw std::runtime_error("Failed to create secret key file " + key_file_.string() + ": " + std::strerror(errno));
  }
  bool ok = ::write(fd, k.data(), k.size()) == static_cast<ssize_t>(k.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(key_file_.c_str());
    throw std::runtime_error("Failed to write secret key file " + key_file_.string());
  }
  key_ = std::move(k);
  return *key_;
}

bool Vault::is_protected(std::string_view stored) { return stored.substr(0, kPrefix.size()) == kPrefix; }

std::string Vault::protect(std::string_view plain) {
  const std::string& k = key();
  std::string nonce = random_bytes(kNonceLen);
  std::string out(nonce);
  out.resize(kNonceLen + plain.size() + kTagLen);
  auto* ct = reinterpret_cast<unsigned char*>(out.data()) + kNonceLen;
  Ctx c;
  int len = 0, fin = 0;
  if (!c.p || EVP_EncryptInit_ex(c.p, aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, u(k), u(nonce)) != 1 ||
      EVP_EncryptUpdate(c.p, ct, &len, u(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.p, ct + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTagLen, ct + plain.size()) != 1) {
    throw std::runtime_error("Failed to protect a secret");
  }
  return std::string(kPrefix) + base64_encode(out);
}

std::string Vault::reveal(std::string_view stored) {
  if (!is_protected(stored)) return std::string(stored);
  auto raw = base64_decode(stored.substr(kPrefix.size()));
  if (!raw || raw->size() < kNonceLen + kTagLen) throw std::runtime_error("Stored secret is damaged");
  const std::string& k = key();
  size_t ct_len = raw->size() - kNonceLen - kTagLen;
  std::string plain(ct_len, '\0');
  const auto* base = u(*raw);
  Ctx c;
  int len = 0, fin = 0;
  std::string tag = raw->substr(kNonceLen + ct_len);
  if (!c.p || EVP_DecryptInit_ex(c.p, aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.p, nullptr, nullptr, u(k), base) != 1 ||
      EVP_DecryptUpdate(c.p, reinterpret_cast<unsigned char*>(plain.data()), &len, base + kNonceLen,
                        static_cast<int>(ct_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.p, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1) {
    throw std::runtime_error("Stored secret cannot be decrypted with this installation's key");
  }
  return plain;
}

std::string Vault::derive(std::string_view purpose) { return hmac_sha256(key(), purpose); }

namespace {
std::mutex g_mutex;
std::shared_ptr<Vault> g_vault;
std::condition_variable g_vault_set;
}  // namespace

void set_default_vault(std::shared_ptr<Vault> vault) {
  {
    std::lock_guard lock(g_mutex);
    g_vault = std::move(vault);
  }
  g_vault_set.notify_all();
}

std::shared_ptr<Vault> wait_for_default_vault(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_mutex);
  g_vault_set.wait_for(lock, timeout, [] { return g_vault != nullptr; });
  return g_vault;
}

std::shared_ptr<Vault> default_vault() {
  std::lock_guard lock(g_mutex);
  if (!g_vault) throw std::runtime_error("The secret store is not open");
  return g_vault;
}

}  // namespace vornelith::secrets
