// The migration tool's state file as the program reads it: any text is read into the state or
// refused with the "Failed to parse migration state: " text, and a state read from any text is
// written in the normalised layout, which reads back to the same state and the same bytes.

#include <string>
#include <string_view>

#include "commands/startup_migration.hpp"
#include "common/error.hpp"
#include "common/utf8.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;
namespace migration = commands::startup_migration;

namespace {

bool same_entry(const migration::SessionState& a, const migration::SessionState& b) {
  return a.project_id == b.project_id && a.title == b.title && a.branch_name == b.branch_name &&
         a.shape == b.shape && a.flags == b.flags && a.status == b.status && a.error == b.error &&
         a.migrated_at == b.migrated_at;
}

bool same_state(const migration::StateFile& a, const migration::StateFile& b) {
  if (a.version != b.version || a.started_at != b.started_at || a.last_scan_at != b.last_scan_at ||
      a.sessions.size() != b.sessions.size())
    return false;
  for (auto x = a.sessions.begin(), y = b.sessions.begin(); x != a.sessions.end(); ++x, ++y)
    if (x->first != y->first || !same_entry(x->second, y->second)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The program refuses a file that is not UTF-8 before it parses.
  if (!utf8::is_valid(text)) return 0;
  migration::StateFile state;
  try {
    state = migration::parse_state(text);
  } catch (const Error& e) {
    FUZZ_CHECK(e.message().starts_with("Failed to parse migration state: "), e.message());
    return 0;
  }
  const std::string written = migration::serialise_state(state);
  migration::StateFile again;
  try {
    again = migration::parse_state(written);
  } catch (const Error& e) {
    fuzz::fail(__FILE__, __LINE__, "the written state reads back", std::string(e.what()) + "\n" + written);
  }
  FUZZ_CHECK(same_state(state, again), written);
  FUZZ_CHECK(migration::serialise_state(again) == written, written);
  return 0;
}
