// The legacy artifact encryption over any bytes: the first byte picks the operation (unwrap a
// session key with a fixed device key, or open an artifact blob with a fixed content key); every
// input either gives a result of the right size or fails with one of the operation's texts.

#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "migrate/legacy_crypto.hpp"

using namespace vornelith;

namespace {

// A valid P-256 scalar (below the group order), fixed so that runs repeat.
const std::string kDeviceKey(32, '\x42');
const std::string kContentKey(32, '\x17');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    static const migrate::SharedContentKey key = migrate::content_key_from_bytes(kContentKey);
    try {
      const std::string plain = migrate::decrypt_artifact(*key, input);
      FUZZ_CHECK(plain.size() + 28 == input.size(), std::to_string(plain.size()));
    } catch (const migrate::LegacyCryptoError& e) {
      const std::string what = e.what();
      FUZZ_CHECK(what == "Encrypted blob too short" || what == "Decryption failed", what);
    }
    return 0;
  }
  // The device key's length follows from the second byte too, so short keys are reached.
  const size_t key_size = input.empty() ? 32 : 22 + static_cast<unsigned char>(input[0]) % 12;
  const std::string device_key = key_size <= 32 ? kDeviceKey.substr(0, key_size) : kDeviceKey + "\x01";
  try {
    const std::string key = migrate::unwrap_session_key(input, device_key);
    FUZZ_CHECK(key.size() == 32, std::to_string(key.size()));
  } catch (const migrate::LegacyCryptoError& e) {
    const std::string what = e.what();
    FUZZ_CHECK(!what.empty(), what);
  }
  return 0;
}
