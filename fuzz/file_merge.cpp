// The file merge over any three versions (file contents come from other devices' checkpoints):
// it never fails, gives the same answer twice, keeps the merged text of a conflicted text merge,
// calls a merge clean exactly when every hunk was applied, numbers hunks inside the merged text,
// and its merge view writes JSON that reads back.
//
// Input: one byte choosing the path and which versions are absent, then base, ours and theirs
// separated by the byte 0x1e.

#include <algorithm>
#include <iterator>
#include <string_view>

#include "common/codec.hpp"
#include "domain/merge_records.hpp"
#include "fuzz_support.hpp"
#include "semantic_merge/file_merge.hpp"

using namespace vornelith;
namespace sm = vornelith::semantic_merge;

namespace {

constexpr std::string_view kPaths[] = {"notes.txt", "src/lib.rs", "src/app.ts", "main.py", "data.json", "x"};

uint32_t lines_of(std::string_view text) {
  return static_cast<uint32_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto pieces = fuzz::split(rest, '\x1e');
  pieces.resize(3);
  std::string_view path = kPaths[(selector & 0x1f) % std::size(kPaths)];
  // The top three bits make a version absent (1 in 8 inputs each way round).
  auto version = [&](int i) -> std::optional<std::string_view> {
    if (selector & (0x20 << i)) return std::nullopt;
    return pieces[i];
  };

  sm::FileMerge merge = sm::merge_file_bytes(path, version(0), version(1), version(2));
  sm::FileMerge again = sm::merge_file_bytes(path, version(0), version(1), version(2));
  FUZZ_CHECK(merge == again, merge.description + "\n" + again.description);

  if (merge.three_way) {
    const sm::ThreeWayMerge& tw = *merge.three_way;
    FUZZ_CHECK(merge.merged && *merge.merged == tw.merged_text, merge.description);
    FUZZ_CHECK(merge.clean == tw.clean, merge.description);
    bool all_applied = true;
    const uint32_t lines = lines_of(tw.merged_text);
    for (const auto& hunk : tw.hunks) {
      all_applied = all_applied && hunk.resolution.kind == sm::ResolutionKind::Applied;
      FUZZ_CHECK(hunk.merged_line_start >= 1 && hunk.merged_line_start <= lines + 1, tw.merged_text);
      FUZZ_CHECK(hunk.merged_line_end <= lines + 1, tw.merged_text);
    }
    FUZZ_CHECK(merge.clean == all_applied, tw.merged_text);
  } else if (!merge.clean) {
    FUZZ_CHECK(!merge.merged, merge.description);
  }

  auto dto = domain::FileMergeDto::from_merge(std::string(path), version(0), version(1), version(2), merge);
  const std::string json = codec::to_json_text(dto);
  try {
    (void)codec::parse_json(json);
  } catch (const codec::DecodeError& e) {
    fuzz::fail(__FILE__, __LINE__, "the merge view's JSON does not read back", json + "\n" + e.what());
  }
  return 0;
}
