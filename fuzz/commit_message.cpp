// Commit messages on session lines come from other devices: reading their trailers never fails
// and the prompt cut of any text is a prefix within the limit, followed by the marker.

#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "workspace/checkpoint_message.hpp"

using namespace vornelith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)workspace::parse_ruzorivuv_commit_message(text);

  const size_t limit = size / 2;
  const std::string cut = workspace::truncate_for_prompt(text, limit);
  if (size <= limit) {
    FUZZ_CHECK(cut == text, std::string(text));
  } else {
    FUZZ_CHECK(cut.ends_with(workspace::kTruncationMarker), cut);
    const std::string_view kept = std::string_view(cut).substr(0, cut.size() - workspace::kTruncationMarker.size());
    FUZZ_CHECK(kept.size() <= limit && text.starts_with(kept), cut);
  }
  return 0;
}
