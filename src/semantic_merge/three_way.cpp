#include "semantic_merge/three_way.hpp"

#include <algorithm>

#include "semantic_merge/ast_context.hpp"
#include "semantic_merge/classify.hpp"

namespace vornelith::semantic_merge {

std::string_view conflict_class_name(ConflictClass c) {
  switch (c) {
    case ConflictClass::Identical: return "Identical";
    case ConflictClass::DisjointSubtree: return "DisjointSubtree";
    case ConflictClass::MovePlusEdit: return "MovePlusEdit";
    case ConflictClass::ScaffoldPlusContent: return "ScaffoldPlusContent";
    case ConflictClass::RenamePropagation: return "RenamePropagation";
    case ConflictClass::ReformatPlusEdit: return "ReformatPlusEdit";
    case ConflictClass::OverlapAdditive: return "OverlapAdditive";
    case ConflictClass::OverlapModified: return "OverlapModified";
    case ConflictClass::StructuralContradiction: return "StructuralContradiction";
    case ConflictClass::Unparseable: return "Unparseable";
  }
  return "";
}

bool is_auto_class(ConflictClass c) { return static_cast<uint8_t>(c) <= static_cast<uint8_t>(ConflictClass::ReformatPlusEdit); }

uint32_t line_count(std::string_view text) {
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  return static_cast<uint32_t>(std::min<size_t>(lines, UINT32_MAX));
}

ThreeWayMerge merge_three_way(std::string_view path, std::string_view base, std::string_view ours,
                              std::string_view theirs) {
  std::optional<std::string> language = language_of_path(path);
  // The cheap layers answer by the grammar table alone, without parsing.
  MergeEngine table_engine = language_has_grammar(language) ? MergeEngine::Semantic : MergeEngine::TextFallback;

  if (ours == theirs) {
    ThreeWayMerge out{std::string(path), std::string(ours), {}, language, table_engine, true};
    if (ours != base) {
      MergeHunk hunk;
      hunk.resolution = Resolution::applied(std::string(ours));
      hunk.base_text = std::string(base);
      hunk.ours_text = std::string(ours);
      hunk.theirs_text = std::string(theirs);
      hunk.description = "both sides made the same edit";
      hunk.merged_line_start = 1;
      hunk.merged_line_end = line_count(ours);
      hunk.conflict_class = ConflictClass::Identical;
      out.hunks.push_back(std::move(hunk));
    }
    return out;
  }
  if (base == ours) return one_sided(path, language, base, ours, theirs, true);
  if (base == theirs) return one_sided(path, language, base, ours, theirs, false);

  // Parsed and matched once: the synthesis and the classification of conflict blocks share it.
  std::optional<AstContext> context;
  if (language) context = AstContext::build(*language, base, ours, theirs);
  if (context) {
    if (auto synthesized = synthesize(*context, path, language)) return std::move(*synthesized);
  }

  LineMerge lines = merge_lines(base, ours, theirs);
  if (lines.clean) return ThreeWayMerge{std::string(path), std::move(lines.text), {}, language, table_engine, true};
  return classify_and_resolve_with(context ? &*context : nullptr, path, language, base, lines.text);
}

}  // namespace vornelith::semantic_merge
