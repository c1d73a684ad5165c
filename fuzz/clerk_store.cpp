// The sign-in store's file: its plain text read as the entries object (a JSON object, or an
// error); a file of those bytes, plain or protected, reads as the same entries or as empty, and
// what is written over it reads back.

#include <string>

#include "common/fs.hpp"
#include "common/secrets.hpp"
#include "fuzz_support.hpp"
#include "quillon/store.hpp"

using namespace vornelith;
using namespace vornelith::quillon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::ScratchDir scratch("clerk_store");
  static const auto dir = scratch.path();
  static const auto vault = std::make_shared<secrets::Vault>(dir / "secret.key");
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<Json> entries;
  try {
    entries = parse_store_text(text);
    FUZZ_CHECK(entries->is_object(), text);
  } catch (const std::exception&) {
  }
  const auto file = dir / "clerk-store";
  for (bool protect : {false, true}) {
    fs::atomic_write(file, protect ? vault->protect(text) : text);
    FileStore store(file, [] { return vault; });
    const bool has = store.has("k");
    FUZZ_CHECK(has == (entries && entries->contains("k")), text);
    store.set("written", Json("v"));
    FUZZ_CHECK(store.get("written") == Json("v"), text);
  }
  return 0;
}
