// The legacy artifact encryption against keys and blobs made with OpenSSL at test time.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cloud_fixture.hpp"
#include "convex_client/crypto.hpp"
#include "migrate/legacy_crypto.hpp"

namespace vornelith::migrate {
namespace {

using convex_client::crypto::DeviceKeyPair;
using convex_client::crypto::generate_device_keypair;
using testing::public_point_of;
using testing::seal_artifact;
using testing::wrap_for_device;

const std::string kContentKey = "0123456789abcdef0123456789ABCDEF";
// The group order of P-256, big-endian.
const std::string kOrder =
    "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff\xbc\xe6\xfa\xad\xa7\x17\x9e\x84\xf3\xb9\xca\xc2"
    "\xfc\x63\x25\x51";

std::string unwrap_error(const std::string& wrapped, const std::string& private_key) {
  try {
    unwrap_session_key(wrapped, private_key);
  } catch (const LegacyCryptoError& e) {
    return e.what();
  }
  return "(unwrapped)";
}

TEST(LegacyCrypto, UnwrapsKeysWrappedWithEitherPointForm) {
  DeviceKeyPair device = generate_device_keypair();
  const std::string compressed = wrap_for_device(kContentKey, device.public_key, true);
  const std::string uncompressed = wrap_for_device(kContentKey, device.public_key, false);
  ASSERT_EQ(compressed.size(), 93u);
  ASSERT_EQ(uncompressed.size(), 125u);
  EXPECT_EQ(unwrap_session_key(compressed, device.private_key), kContentKey);
  EXPECT_EQ(unwrap_session_key(uncompressed, device.private_key), kContentKey);

  // A scalar of 31 bytes reads as the same scalar with a leading zero byte.
  const std::string short_scalar = "\x01" + std::string(29, '\x5a') + "\x07";
  const std::string point = public_point_of(short_scalar);
  EXPECT_EQ(unwrap_session_key(wrap_for_device(kContentKey, point, true), short_scalar), kContentKey);
  EXPECT_EQ(unwrap_session_key(wrap_for_device(kContentKey, point, false), std::string(1, '\0') + short_scalar),
            kContentKey);
}

std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(LegacyCrypto, UnwrapsAKeyWrappedByAnotherImplementation) {
  // Made once with another cryptography library: device scalar 0x42 repeated, ephemeral scalar
  // 1..32, nonce 100..111, content key 200..231.
  const std::string wrapped = from_hex(
      "02515c3d6eb9e396b904d3feca7f54fdcd0cc1e997bf375dca515ad0a6c3b4035f6465666768696a6b6c6d6e6febc249160d8e54ab6a3b"
      "277f574ea96a86cd5bf3fe53d29484d56328c2cc4931577149fa3b61e9a8707558c63bea27c2");
  ASSERT_EQ(wrapped.size(), 93u);
  EXPECT_EQ(unwrap_session_key(wrapped, std::string(32, '\x42')),
            from_hex("c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7"));
}

TEST(LegacyCrypto, MalformedWrappedKeysFailWithTheirOwnText) {
  DeviceKeyPair device = generate_device_keypair();
  DeviceKeyPair other = generate_device_keypair();
  const std::string compressed = wrap_for_device(kContentKey, device.public_key, true);
  const std::string uncompressed = wrap_for_device(kContentKey, device.public_key, false);
  const std::string point33 = compressed.substr(0, 33);
  const std::string point65 = uncompressed.substr(0, 65);
  std::string tampered = compressed;
  tampered[50] ^= 0x01;
  const std::string too_short = "Wrapped key too short for ephemeral public key";
  const std::string bad_device = "Invalid device private key: crypto error";

  struct Case {
    const char* name;
    std::string wrapped;
    std::string private_key;
    std::string error;
  };
  const Case cases[] = {
      {"a compressed point alone", point33, device.private_key, too_short},
      {"one byte past a compressed point", point33 + "x", device.private_key, "Wrapped ciphertext too short"},
      {"an uncompressed point alone", point65, device.private_key, too_short},
      {"an uncompressed point in 50 bytes", point65.substr(0, 50), device.private_key, too_short},
      {"an uncompressed point and 27 bytes", point65 + std::string(27, 'c'), device.private_key,
       "Wrapped ciphertext too short"},
      {"an unknown point form", "\x05" + uncompressed.substr(1), device.private_key,
       "Invalid ephemeral public key: crypto error"},
      {"a point off the curve", point65.substr(0, 64) + std::string(1, point65[64] ^ 1) + compressed.substr(33),
       device.private_key, "Invalid ephemeral public key: crypto error"},
      {"the ephemeral key is checked before the device key", "\x05" + uncompressed.substr(1), "short",
       "Invalid ephemeral public key: crypto error"},
      {"another device's key", compressed, other.private_key, "Decryption failed"},
      {"a flipped bit", tampered, device.private_key, "Decryption failed"},
      {"a 16-byte content key", wrap_for_device(kContentKey.substr(0, 16), device.public_key, true),
       device.private_key, "Unwrapped key has wrong length: 16 (expected 32)"},
      {"a 23-byte device key", compressed, device.private_key.substr(0, 23), bad_device},
      {"a 33-byte device key", compressed, std::string(1, '\0') + device.private_key, bad_device},
      {"an all-zero device key", compressed, std::string(32, '\0'), bad_device},
      {"the group order as device key", compressed, kOrder, bad_device},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unwrap_error(c.wrapped, c.private_key), c.error);
  }
}

TEST(LegacyCrypto, ArtifactBlobsOpenOnlyWhole) {
  SharedContentKey key = content_key_from_bytes(kContentKey);
  const std::string empty = seal_artifact(kContentKey, "");
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_EQ(decrypt_artifact(*key, empty), "");
  const std::string blob = seal_artifact(kContentKey, "{\"operations\":[]}");
  EXPECT_EQ(decrypt_artifact(*key, blob), "{\"operations\":[]}");

  auto error = [&](const std::string& bytes) {
    try {
      decrypt_artifact(*key, bytes);
    } catch (const LegacyCryptoError& e) {
      return std::string(e.what());
    }
    return std::string("(opened)");
  };
  EXPECT_EQ(error(empty.substr(0, 27)), "Encrypted blob too short");
  EXPECT_EQ(error(""), "Encrypted blob too short");
  // Nonce, ciphertext and tag are all covered: one flipped bit anywhere fails.
  for (size_t bit = 0; bit < blob.size() * 8; ++bit) {
    std::string flipped = blob;
    flipped[bit / 8] ^= static_cast<char>(1 << (bit % 8));
    ASSERT_EQ(error(flipped), "Decryption failed") << "bit " << bit;
  }
  EXPECT_EQ(error(seal_artifact(std::string(32, 'k'), "x")), "Decryption failed");
}

}  // namespace
}  // namespace vornelith::migrate
