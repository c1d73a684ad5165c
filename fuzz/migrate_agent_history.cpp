// Agent histories of converted legacy sessions, as carried by legacy checkpoints from any device:
// a conversation file rewritten for the migrated session, or a delta document's conversation
// files. Any input is rewritten or refused with the tool's error; what is written is compact JSON
// Lines that the same rewrite leaves as it is. The first byte picks the form and whether only a
// legacy id is replaced.

#include <optional>
#include <string>
#include <string_view>

#include "common/hash.hpp"
#include "migrate/agent_history.hpp"
#include "migrate/state.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;

namespace {

void check_rewritten(const std::string& out, const std::optional<std::string>& old_id) {
  if (out.empty()) return;
  FUZZ_CHECK(out.back() == '\n', out);
  for (std::string_view line : fuzz::split(std::string_view(out).substr(0, out.size() - 1), '\n'))
    FUZZ_CHECK(!line.empty() && line.find_first_not_of(" \t\f\r") != std::string_view::npos, out);
  std::string again;
  try {
    again = migrate::rewrite_agent_history_jsonl(out, old_id, "new-id", "/w/sid");
  } catch (const migrate::MigrateError& e) {
    fuzz::fail(__FILE__, __LINE__, "a rewritten history reads back", std::string(e.what()) + "\n" + out);
  }
  FUZZ_CHECK(again == out, out + "\n---\n" + again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::optional<std::string> old_id = (mode & 2) ? std::optional<std::string>("old-id") : std::nullopt;

  // The decoder's fault is named exactly when it refuses.
  FUZZ_CHECK(base64_decode(text).has_value() != base64_decode_fault(text).has_value(), text);

  const std::string cast = migrate::ensure_asciicast_header(text, 0);
  FUZZ_CHECK(cast.ends_with(text) && cast.front() == '{', cast);

  if (mode & 1) {
    std::vector<std::string> chunks;
    try {
      chunks = migrate::extract_agent_history_chunks(text, old_id, "new-id", "/w/sid");
    } catch (const migrate::MigrateError&) {
      return 0;
    }
    for (const auto& chunk : chunks) check_rewritten(chunk, old_id);
    return 0;
  }
  std::string out;
  try {
    out = migrate::rewrite_agent_history_jsonl(text, old_id, "new-id", "/w/sid");
  } catch (const migrate::MigrateError&) {
    return 0;
  }
  check_rewritten(out, old_id);
  return 0;
}
