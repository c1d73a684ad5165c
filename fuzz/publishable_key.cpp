// Publishable keys: the decoder gives text or its one message; a configuration is built only from
// a key of an accepted prefix whose decoded text ends in "$", and its base URL always has a
// scheme; any other key is refused with the one message and writes nothing.

#include <string>

#include "fuzz_support.hpp"
#include "quillon/configuration.hpp"

using namespace vornelith;
using namespace vornelith::quillon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string key(reinterpret_cast<const char*>(data), size);
  try {
    public_key_url(key);
  } catch (const ConfigurationError& e) {
    FUZZ_CHECK(std::string(e.what()) == "Failed to decode frontend API", e.what());
  }
  auto store = std::make_shared<DefaultStore>();
  try {
    auto config = ClerkFapiConfiguration::new_with_store(key, std::nullopt, std::nullopt, store, std::nullopt, true);
    FUZZ_CHECK(key.starts_with("pk_live_") || key.starts_with("pk_test_"), key);
    FUZZ_CHECK(public_key_url(key).ends_with("$"), key);
    FUZZ_CHECK(config.base_url.starts_with("http://") || config.base_url.starts_with("https://"), config.base_url);
    FUZZ_CHECK((config.publishable_key.instance_type == "production") == key.starts_with("pk_live_"), key);
  } catch (const ConfigurationError& e) {
    FUZZ_CHECK(std::string(e.what()) == "Publishable key not valid.", e.what());
  }
  FUZZ_CHECK(!store->has("ClerkFapi:client") && !store->has("ClerkFapi:authorization_header"), key);
  return 0;
}
