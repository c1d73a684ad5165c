// The replay of a delta's diff with its syntax-tree operations, over any input. No crash; the
// route agrees with the diff reader and applier (ParseFailed exactly when the diff does not read,
// Direct exactly when it applies, with its text), a text comes exactly with Direct and
// AstOpsRecovered, and an empty operation list keeps the current text. The capture's own diff of
// the current text against the second text applies to the current text and gives the second.
//
// Input: one byte choosing the path, then the current text, the diff (also the second text) and
// optionally the operations as JSON (an array of the stored form), separated by the byte 0x1e.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"
#include "environment/workspace.hpp"
#include "fuzz_support.hpp"
#include "semantic_diff/ast_ops.hpp"
#include "semantic_merge/resilient_patch.hpp"
#include "semantic_merge/unified_patch.hpp"

using namespace vornelith;
using namespace vornelith::semantic_merge;

namespace {

constexpr std::array<std::string_view, 8> kPaths = {"src/lib.rs", "main.py",   "app.js",  "data.json",
                                                     "main.go",    "notes.txt", "Makefile", "index.ts"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view path = kPaths[data[0] % kPaths.size()];
  auto parts = fuzz::split(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), '\x1e');
  const bool with_ops = parts.size() >= 3;
  parts.resize(3);
  const std::string_view current = parts[0], patch = parts[1];

  std::optional<std::vector<semantic_diff::AstEditOp>> ops;
  if (with_ops) {
    try {
      ops = codec::from_json_text<std::vector<semantic_diff::AstEditOp>>(parts[2]);
    } catch (const codec::DecodeError&) {
      ops = std::vector<semantic_diff::AstEditOp>{};
    }
  }

  const ResilientPatchResult r = apply_patch_resilient(path, current, patch, ops ? &*ops : nullptr);
  const std::string detail = std::string(resilient_path_name(r.path)) + "\n" + std::string(patch);
  FUZZ_CHECK(r.content.has_value() == (r.path == ResilientPath::Direct || r.path == ResilientPath::AstOpsRecovered),
             detail);
  const auto parsed = parse_unified_patch(patch);
  FUZZ_CHECK(parsed.has_value() == (r.path != ResilientPath::ParseFailed), detail);
  if (parsed) {
    const auto direct = apply_unified_patch(*parsed, current);
    FUZZ_CHECK(direct.has_value() == (r.path == ResilientPath::Direct), detail);
    if (direct) FUZZ_CHECK(*r.content == *direct, detail);
  }
  if (r.path == ResilientPath::AstOpsRecovered) {
    FUZZ_CHECK(ops.has_value(), detail);
    if (ops->empty()) FUZZ_CHECK(*r.content == current, detail);
  }

  // The capture's diff, read and applied here, rebuilds the new text.
  const std::string second(patch);
  const std::string diff = environment::workspace::unified_diff(std::string(path), current, second);
  const auto own = parse_unified_patch(diff);
  FUZZ_CHECK(own.has_value(), diff);
  const auto rebuilt = apply_unified_patch(*own, current);
  FUZZ_CHECK(rebuilt.has_value() && *rebuilt == second, diff);
  return 0;
}
