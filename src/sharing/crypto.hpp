#pragma once
// End-to-end sealing of everything a host and its guests say through the relay: the session key
// comes from the invite token (HKDF-SHA256), every blob is nonce || AES-256-GCM ciphertext || tag,
// and the binary frames are built on those blobs. The relay never holds the key.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vornelith::sharing {

inline constexpr size_t kNonceLen = 12;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kSealOverhead = kNonceLen + kTagLen;
inline constexpr size_t kTokenLen = 32;

// Frame types of a typed frame (first byte in clear) and kinds of a whole-sealed frame (first
// plaintext byte).
inline constexpr uint8_t kFrameTerminal = 1;
inline constexpr uint8_t kFrameTerminalData = 2;
inline constexpr uint8_t kFrameControl = 4;
inline constexpr uint8_t kFrameGuestAddressed = 3;
inline constexpr uint8_t kKindScreen = 2;
inline constexpr uint8_t kKindSubmitted = 6;

// The failure of opening a blob; what() is the text the readers log.
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The AES-256-GCM key of one share; immutable, shared by handle between the tasks.
class SessionKey {
 public:
  explicit SessionKey(std::string bytes);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};
using SessionKeyHandle = std::shared_ptr<const SessionKey>;

// HKDF-SHA256 of the 32 raw token bytes under the system's fixed salt and info.
SessionKeyHandle derive_session_key(std::string_view token);
// nonce(12) || ciphertext || tag(16), exactly n + 28 bytes.
std::string encrypt(const SessionKey& key, std::string_view data);
// Throws CryptoError "Encrypted blob too short" or "Decryption failed".
std::string decrypt(const SessionKey& key, std::string_view blob);
// decrypt, then UTF-8 checked ("Invalid UTF-8 in decrypted control message").
std::string decrypt_control(const SessionKey& key, std::string_view blob);
// The frame type byte followed by the sealed data.
std::string encrypt_binary_frame(const SessionKey& key, uint8_t frame_type, std::string_view data);
// Whole-sealed frame: the kind byte and the body sealed together.
std::string encrypt_whole(const SessionKey& key, uint8_t kind, std::string_view body);
// The byte 3, the guest id's length (4 bytes big-endian), the guest id, then `inner`.
std::string guest_addressed_frame(std::string_view guest_id, std::string_view inner);

}  // namespace vornelith::sharing
