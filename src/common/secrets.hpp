#pragma once
// Secrets at rest: AES-256-GCM under a per-installation key kept in a 0600 file in the data
// directory. Stored form: "enc:v1:" + base64(nonce(12) || ciphertext || tag(16)). A value without
// the prefix is a legacy plain value: it still reads, and is protected on its next write.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vornelith::secrets {

inline constexpr std::string_view kPrefix = "enc:v1:";
inline constexpr const char* kKeyFileName = "secret.key";

class Vault {
 public:
  // The key file is read, or made with 32 random bytes on first use.
  explicit Vault(std::filesystem::path key_file);

  std::string protect(std::string_view plain);
  // Plain text of a stored value; legacy plain values pass through. Throws on a damaged value
  // (the message never holds the value).
  std::string reveal(std::string_view stored);
  static bool is_protected(std::string_view stored);
  // A second secret derived from the key for the given purpose (HMAC keys and the like).
  std::string derive(std::string_view purpose);

 private:
  const std::string& key();
  std::filesystem::path key_file_;
  std::mutex mutex_;
  std::optional<std::string> key_;
};

// The vault of the running program, in the data directory; set once at start-up (tests may set
// their own). default_vault() throws when none was set.
void set_default_vault(std::shared_ptr<Vault> vault);
std::shared_ptr<Vault> default_vault();
// The vault once start-up has set it, waiting at most `timeout`; null when none came in time.
std::shared_ptr<Vault> wait_for_default_vault(std::chrono::milliseconds timeout);

}  // namespace vornelith::secrets
