// The stored device key pair as the migration tool reads it: any text is read or refused with
// the JSON reader's or the decoder's error, and a pair read from any text is the pair its
// canonical form reads back to.

#include <string>

#include "common/codec.hpp"
#include "common/hash.hpp"
#include "fuzz_support.hpp"
#include "migrate/hydration.hpp"

using namespace vornelith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::pair<std::string, std::string> pair;
  try {
    pair = migrate::parse_stored_keypair(text);
  } catch (const codec::DecodeError&) {
    return 0;
  } catch (const migrate::MigrateError&) {
    return 0;
  }
  const std::string canonical = codec::dump(
      codec::Json{{"publicKey", base64_encode(pair.second)}, {"privateKey", base64_encode(pair.first)}});
  try {
    FUZZ_CHECK(migrate::parse_stored_keypair(canonical) == pair, canonical);
  } catch (const std::exception& e) {
    fuzz::fail(__FILE__, __LINE__, "the canonical form reads back", std::string(e.what()) + "\n" + canonical);
  }
  return 0;
}
