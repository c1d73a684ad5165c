#pragma once
// The cloud side of the migration tool's tests: the legacy artifact encryption done apart from
// the code under test (ephemeral keys, ECDH, HKDF and AES-GCM through OpenSSL's own high-level
// interfaces at test time), this device's settings as the application stores them, a loopback
// HTTP client for the fake backend, and standard error captured.

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "convex_client/crypto.hpp"
#include "db/database.hpp"
#include "http/client.hpp"

namespace vornelith::migrate::testing {

// The uncompressed SEC1 point of a P-256 scalar (any length up to 32 bytes, big-endian).
std::string public_point_of(const std::string& scalar);

// A wrapped content key for the device's public point: ephemeral point (compressed: 33 bytes,
// else 65), nonce, AES-256-GCM of `content_key` under HKDF-SHA-256(ECDH, info), tag.
std::string wrap_for_device(const std::string& content_key, const std::string& device_public_point, bool compressed);

// An artifact blob: random nonce, AES-256-GCM ciphertext of `plain` under the 32-byte key, tag.
std::string seal_artifact(const std::string& key32, const std::string& plain);

// A client that lets plain http reach 127.0.0.1 (the fake backend and blob servers).
std::shared_ptr<http::Client> loopback_client(std::chrono::seconds read_timeout = std::chrono::seconds(30));

// This device as the application leaves it in `app_settings`: the key pair, the device id and the
// signed-in account's credential (each written only when asked for).
struct StoredDevice {
  convex_client::crypto::DeviceKeyPair keys = convex_client::crypto::generate_device_keypair();
  std::string device_id = "device-1";
  std::string credential_json =
      R"({"valid":true,"userId":"user_9","organizationIds":["org"],"timestamp":1700000000000,"signature":"sig-9"})";

  void store_keypair(const db::Database& db) const;
  void store_device_id(const db::Database& db) const;
  void store_credential(const db::Database& db) const;
  void store_all(const db::Database& db) const {
    store_keypair(db);
    store_device_id(db);
    store_credential(db);
  }
};

// Standard error gathered for the object's life.
class CaptureStderr {
 public:
  CaptureStderr() : old_(std::cerr.rdbuf(text_.rdbuf())) {}
  ~CaptureStderr() { std::cerr.rdbuf(old_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* old_;
};

}  // namespace vornelith::migrate::testing
