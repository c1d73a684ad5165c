// The file merge over any three versions (file contents come from other devices' checkpoints):
// it never fails, gives the same answer twice (the same record, byte-identical view JSON), keeps
// the merged text of a conflicted text merge, calls a merge clean exactly when every hunk was
// applied, numbers hunks inside the merged text, gives the one side when both sides are equal or
// only one changed, leaves conflict blocks in a text merge exactly when it is conflicted (unless
// the versions held markers already), and its merge view writes JSON that reads back to the same
// value tree.
//
// Input: one byte choosing the path and which versions are absent, then base, ours and theirs
// separated by the byte 0x1e.

#include <algorithm>
#include <iterator>
#include <string_view>

#include "common/codec.hpp"
#include "workspace/merge_records.hpp"
#include "fuzz_support.hpp"
#include "semantic_merge/file_merge.hpp"

using namespace vornelith;
namespace sm = vornelith::semantic_merge;

namespace {

// Grammars the merge parses with, and paths without one.
constexpr std::string_view kPaths[] = {
    "notes.txt", "src/lib.rs", "src/app.ts", "main.py",  "data.json", "x",        "main.c",     "lib.cpp",
    "main.go",   "Main.java",  "App.swift",  "app.js",   "App.tsx",   "app.rb",   "App.cs",     "index.php",
    "Main.kt",   "App.scala",  "Main.hs",    "init.lua", "run.sh",    "site.css", "index.html", "ci.yml",
    "Cargo.toml", "README.md", "pom.xml",    "main.ml",  "mix.exs",   "build.zig", "Token.sol", "main.tf"};
static_assert(std::size(kPaths) == 32);

using Version = std::optional<std::string_view>;

uint32_t lines_of(std::string_view text) {
  return static_cast<uint32_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

bool has_conflict_marker(Version text) {
  return text && (text->starts_with("<<<<<<< ") || text->find("\n<<<<<<< ") != std::string_view::npos);
}

// The view's JSON text, checked to read back to the same value tree.
std::string view_json(std::string_view path, Version base, Version ours, Version theirs, const sm::FileMerge& merge) {
  const codec::Json written = codec::encode(workspace::FileMergeDto::from_merge(std::string(path), base, ours, theirs, merge));
  const std::string json = codec::dump(written);
  workspace::FileMergeDto back;
  try {
    back = codec::from_json_text<workspace::FileMergeDto>(json);
  } catch (const codec::DecodeError& e) {
    fuzz::fail(__FILE__, __LINE__, "the merge view's JSON does not read back", json + "\n" + e.what());
  }
  FUZZ_CHECK(fuzz::same_tree(codec::encode(back), written), json);
  return json;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto pieces = fuzz::split(rest, '\x1e');
  pieces.resize(3);
  std::string_view path = kPaths[selector & 0x1f];
  // The top three bits make a version absent (1 in 8 inputs each way round).
  auto version = [&](int i) -> Version {
    if (selector & (0x20 << i)) return std::nullopt;
    return pieces[i];
  };
  const Version base = version(0), ours = version(1), theirs = version(2);

  sm::FileMerge merge = sm::merge_file_bytes(path, base, ours, theirs);
  sm::FileMerge again = sm::merge_file_bytes(path, base, ours, theirs);
  FUZZ_CHECK(merge == again, merge.description + "\n" + again.description);
  FUZZ_CHECK(view_json(path, base, ours, theirs, merge) == view_json(path, base, ours, theirs, again),
             merge.description);

  // Equal sides, or one side equal to the base, give the other side (absent: the file goes).
  if (ours && theirs && *ours == *theirs) FUZZ_CHECK(merge.clean && merge.merged == ours, merge.description);
  if (base && ours && *base == *ours) FUZZ_CHECK(merge.clean && merge.merged == theirs, merge.description);
  if (base && theirs && *base == *theirs) FUZZ_CHECK(merge.clean && merge.merged == ours, merge.description);

  if (merge.three_way) {
    const sm::ThreeWayMerge& tw = *merge.three_way;
    FUZZ_CHECK(merge.merged && *merge.merged == tw.merged_text, merge.description);
    FUZZ_CHECK(merge.clean == tw.clean, merge.description);
    bool all_applied = true;
    const uint32_t lines = lines_of(tw.merged_text);
    for (const auto& hunk : tw.hunks) {
      all_applied = all_applied && hunk.resolution.kind == sm::ResolutionKind::Applied;
      FUZZ_CHECK(hunk.resolution.text.has_value() == (hunk.resolution.kind != sm::ResolutionKind::Manual),
                 hunk.description);
      FUZZ_CHECK(hunk.merged_line_start >= 1 && hunk.merged_line_start <= lines + 1, tw.merged_text);
      FUZZ_CHECK(hunk.merged_line_end <= lines + 1, tw.merged_text);
    }
    FUZZ_CHECK(merge.clean == all_applied, tw.merged_text);
    const bool markers_given = has_conflict_marker(base) || has_conflict_marker(ours) || has_conflict_marker(theirs);
    if (!tw.clean) FUZZ_CHECK(has_conflict_marker(tw.merged_text), tw.merged_text);
    if (tw.clean && !markers_given) FUZZ_CHECK(!has_conflict_marker(tw.merged_text), tw.merged_text);
  } else if (!merge.clean) {
    FUZZ_CHECK(!merge.merged, merge.description);
  }
  return 0;
}
