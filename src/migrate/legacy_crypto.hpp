#pragma once
// The encryption of the older storage model's cloud artifacts: each session's artifacts are
// sealed with one content key (AES-256-GCM), and the cloud keeps that key wrapped once per device:
// an ephemeral P-256 public key, then the key sealed under HKDF-SHA-256 of the ECDH secret
// between that ephemeral key and the device's own key pair. No I/O, no state, no logging.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vornelith::migrate {

// The texts of these operations' failures; callers put their own prefix in front.
class LegacyCryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A session's AES-256-GCM content key: immutable, so one object serves many decryptions at once
// (from any thread). The key bytes are wiped when the last holder lets go.
class ContentKey {
 public:
  explicit ContentKey(std::string_view bytes32);
  ~ContentKey();
  ContentKey(const ContentKey&) = delete;
  ContentKey& operator=(const ContentKey&) = delete;
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

using SharedContentKey = std::shared_ptr<const ContentKey>;

// Wrapped key: SEC1 ephemeral point (33 bytes compressed or 65 uncompressed), 12-byte nonce,
// ciphertext, 16-byte tag (93 or 125 bytes when well formed). `device_private_key` is the P-256
// scalar big-endian: 32 bytes, or 24 to 31 read as padded with leading zeros. Returns the 32-byte
// content key; throws LegacyCryptoError ("Wrapped key too short for ephemeral public key",
// "Invalid ephemeral public key: crypto error", "Invalid device private key: crypto error",
// "Wrapped ciphertext too short", "Decryption failed", "Unwrapped key has wrong length: N
// (expected 32)").
std::string unwrap_session_key(std::string_view wrapped, std::string_view device_private_key);

// Any 32 bytes make a key. Throws std::invalid_argument for another length (a caller's bug).
SharedContentKey content_key_from_bytes(std::string_view bytes32);

// Blob: 12-byte nonce, ciphertext (possibly empty), 16-byte tag; no associated data. Throws
// LegacyCryptoError "Encrypted blob too short" (under 28 bytes) or "Decryption failed".
std::string decrypt_artifact(const ContentKey& key, std::string_view blob);

}  // namespace vornelith::migrate
