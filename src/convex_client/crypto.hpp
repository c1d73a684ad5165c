#pragma once
// This installation's device key: an ECDH key pair on NIST P-256.

#include <string>
#include <string_view>

namespace vornelith::convex_client::crypto {

// The app setting that keeps the pair: JSON text {"publicKey", "privateKey"} (standard base64, in
// that order), sealed through the secrets vault.
inline constexpr std::string_view kDeviceKeypairSetting = "_device_keypair";

struct DeviceKeyPair {
  std::string private_key;  // 32 bytes: the secret scalar, big-endian
  std::string public_key;   // 65 bytes: SEC1 uncompressed point (0x04, x, y)

  DeviceKeyPair() = default;
  DeviceKeyPair(const DeviceKeyPair&) = delete;
  DeviceKeyPair& operator=(const DeviceKeyPair&) = delete;
  DeviceKeyPair(DeviceKeyPair&&) noexcept = default;
  DeviceKeyPair& operator=(DeviceKeyPair&&) noexcept = default;
  // The private half is wiped when the pair goes.
  ~DeviceKeyPair();
};

// A fresh pair from the system's secure random source; throws std::runtime_error with the
// library's description when none can be made.
DeviceKeyPair generate_device_keypair();

// Overwrites the text's bytes with zeros (before it is freed).
void wipe(std::string& secret);

}  // namespace vornelith::convex_client::crypto
