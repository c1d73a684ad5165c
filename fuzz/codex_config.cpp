// The user's Codex config.toml, edited as text: whatever the text, an edit either fails (the file
// then stays as it was) or gives text whose own edits succeed, and turning approval on twice
// changes nothing the second time.

#include <string>

#include "common/error.hpp"
#include "agent_setup/agent_mcp_config.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string enabled;
  try {
    enabled = agent_setup::codex_enable_auto_approval(text);
  } catch (const Error&) {
    try {
      (void)agent_setup::codex_disable_auto_approval(text);
    } catch (const Error&) {
    }
    return 0;
  }
  FUZZ_CHECK(agent_setup::codex_enable_auto_approval(enabled) == enabled, "enabling twice changed the text:\n" + enabled);
  try {
    (void)agent_setup::codex_disable_auto_approval(enabled);
  } catch (const Error& e) {
    // Only the shapes the text edit does not take apart (dotted keys) may refuse.
    FUZZ_CHECK(std::string(e.message()) == "Codex config could not be edited safely", e.message());
  }
  return 0;
}
