// The migration tool's strict state loader: any text is read or refused with the tool's error,
// and a state read from any text is written in the one layout, which reads back to the same state
// and the same bytes.

#include <string>

#include "migrate/state.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  migrate::MigrationState state;
  try {
    state = migrate::parse_migration_state(text);
  } catch (const migrate::MigrateError&) {
    return 0;
  }
  const std::string written = ruzorivuv::migration_state::serialise_state(state);
  migrate::MigrationState again;
  try {
    again = migrate::parse_migration_state(written);
  } catch (const migrate::MigrateError& e) {
    fuzz::fail(__FILE__, __LINE__, "the written state reads back", std::string(e.what()) + "\n" + written);
  }
  FUZZ_CHECK(again == state, written);
  FUZZ_CHECK(ruzorivuv::migration_state::serialise_state(again) == written, written);
  return 0;
}
