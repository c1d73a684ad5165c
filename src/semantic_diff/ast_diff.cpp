#include "semantic_diff/ast_diff.hpp"
#include "semantic_diff/budget.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <system_error>
#include <utility>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "semantic_diff/aligned_lines.hpp"
#include "semantic_diff/ast_refinement.hpp"
#include "semantic_diff/edit_script.hpp"
#include "semantic_diff/handed_over.hpp"
#include "semantic_diff/languages.hpp"
#include "semantic_diff/line_scopes.hpp"
#include "semantic_diff/matching_refinement.hpp"
#include "semantic_diff/match_tree.hpp"
#include "semantic_diff/node_spans.hpp"
#include "semantic_diff/ts_match_tree.hpp"
#include "semantic_diff/syntax_tree.hpp"
#include "semantic_diff/text_lines.hpp"
#include "semantic_diff/tree_matcher.hpp"

namespace vornelith::semantic_diff {

namespace {

// Labels of nodes that hold a body of code: moving one is never shown as a moved block.
constexpr std::array<std::string_view, 21> kContainerKinds = {
    "block",          "ERROR",          "module",           "program",          "document",
    "enum_body",      "impl_body",      "class_body",       "trait_body",       "struct_body",
    "module_body",    "source_file",    "function_body",    "interface_body",   "namespace_body",
    "statement_block", "declaration_list", "translation_unit", "compilation_unit", "compound_statement",
    "field_declaration_list"};

constexpr size_t kSnippetChars = 40;

bool is_container(std::string_view label) {
  return std::find(kContainerKinds.begin(), kContainerKinds.end(), label) != kContainerKinds.end();
}

std::string text_of(std::string_view text, Span s) {
  if (s.first > s.second || s.second > text.size()) return {};
  return utf8::to_valid(text.substr(s.first, s.second - s.first));
}

// The first 40 characters of a node's text.
std::string snippet(std::string_view text, Span s) {
  std::string whole = text_of(text, s);
  size_t i = 0;
  for (size_t n = 0; n < kSnippetChars && i < whole.size(); ++n) i += utf8::char_at(whole, i).length;
  whole.resize(std::min(i, whole.size()));
  return whole;
}

// Moves whose old text spans lines, outside containers, and either leaving their parent or
// reordering its children; only the outermost of nested blocks stays.
std::vector<MovedBlock> find_moved_blocks(const std::vector<EditAction>& actions, const MatchTree& old_tree,
                                          const MatchTree& new_tree, const Matching& m, const NodeSpans& old_spans,
                                          const NodeSpans& new_spans, std::string_view old_text) {
  std::unordered_map<NodeId, bool> reordered;
  auto was_reordered = [&](NodeId p, NodeId p_new) {
    auto it = reordered.find(p);
    if (it != reordered.end()) return it->second;
    std::vector<NodeId> old_order, new_order;
    for (NodeId c : old_tree.children(p))
      if (m.has_old(c)) old_order.push_back(m.new_for(c));
    for (NodeId c : new_tree.children(p_new))
      if (m.has_new(c)) new_order.push_back(c);
    bool answer = old_order != new_order;
    reordered.emplace(p, answer);
    return answer;
  };
  std::vector<MovedBlock> blocks;
  for (const EditAction& act : actions) {
    if (act.kind != EditActionKind::Move) continue;
    NodeId mv = act.old_node;
    if (is_container(old_tree.label(mv))) continue;
    NodeId p = old_tree.parent(mv);
    if (p != kNoNode && act.new_parent != kNoNode && m.new_for(p) == act.new_parent) {
      if (!was_reordered(p, act.new_parent)) continue;
    } else if (act.new_parent == kNoNode || !m.has_new(act.new_parent)) {
      continue;
    }
    auto os = old_spans(mv);
    auto ns = new_spans(act.new_node);
    if (!os || !ns) continue;
    if (old_text.substr(os->first, os->second - os->first).find('\n') == std::string_view::npos) continue;
    blocks.push_back({os->first, os->second, ns->first, ns->second});
  }
  std::vector<MovedBlock> outer;
  for (const MovedBlock& b : blocks) {
    check_budget();
    bool nested = std::any_of(blocks.begin(), blocks.end(), [&](const MovedBlock& o) {
      bool same = o.old_start == b.old_start && o.old_end == b.old_end;
      return !same && b.old_start >= o.old_start && b.old_end <= o.old_end;
    });
    if (!nested) outer.push_back(b);
  }
  return outer;
}

// One text parsed and converted, with what the later stages look up in each side alone; `ok`
// when it parsed without a syntax error.
struct PreparedSide {
  std::optional<SyntaxTree> ts;
  MatchTree tree;
  std::vector<std::optional<std::string>> scopes;
  std::optional<NodeSpans> spans;
  std::optional<LineTable> lines;
  bool ok = false;
};

// Each step of a side runs under a budget of its own with the diff's deadline (the new side's parse
// runs on a thread of its own).
PreparedSide parse_side(const TSLanguage* grammar, std::string_view text,
                        std::optional<BudgetClock::time_point> deadline) {
  Budget budget(deadline);
  ScopedBudget scope(budget);
  PreparedSide side;
  side.ts = SyntaxTree::parse(grammar, text, deadline);
  return side;
}

// The match tree and the rest of a side that parsed without a syntax error; its line table too,
// unless it has one already.
void convert_side(PreparedSide& side, const TSLanguage* grammar, std::string_view text,
                  std::optional<BudgetClock::time_point> deadline) {
  if (!side.ts || side.ts->has_error()) return;
  Budget budget(deadline);
  ScopedBudget scope(budget);
  LineScopes scopes(grammar, text);
  side.tree = tree_sitter_to_match_tree(*side.ts, text, &scopes);
  side.scopes = scopes.take();
  side.spans.emplace(side.tree);
  if (!side.lines) side.lines.emplace(text);
  side.ok = true;
}

PreparedSide prepare_side(const TSLanguage* grammar, std::string_view text,
                          std::optional<BudgetClock::time_point> deadline) {
  PreparedSide side = parse_side(grammar, text, deadline);
  convert_side(side, grammar, text, deadline);
  return side;
}

// Texts from this size on have their two sides parsed at once, the new one on a thread of its
// own: the parses dominate the diff of a large file, and the sides share nothing. Below it a
// thread costs more than it saves.
constexpr size_t kParallelSideBytes = 16 * 1024;

std::pair<PreparedSide, PreparedSide> prepare_both_sides(const TSLanguage* grammar, std::string_view old_text,
                                                         std::string_view new_text,
                                                         std::optional<BudgetClock::time_point> deadline) {
  if (std::max(old_text.size(), new_text.size()) >= kParallelSideBytes) {
    // The new side's conversion goes to whichever thread is free first: the other thread when its
    // parse ends before this one has prepared the old side, else this one, once that parse ends.
    // Threads can run at very different speeds (a busy core), and the one that waits is the faster.
    std::atomic<bool> conversion_taken{false};
    std::future<PreparedSide> new_side;
    try {
      new_side = std::async(std::launch::async, [&] {
        PreparedSide side = parse_side(grammar, new_text, deadline);
        if (!conversion_taken.exchange(true)) convert_side(side, grammar, new_text, deadline);
        return side;
      });
    } catch (const std::system_error&) {
      // No thread to be had: both sides below, one after the other.
    }
    if (new_side.valid()) {
      PreparedSide old_side = prepare_side(grammar, old_text, deadline);
      const bool converts_new = !conversion_taken.exchange(true);
      // What needs the text alone is done while the parse goes on.
      std::optional<LineTable> new_lines;
      if (converts_new) new_lines.emplace(new_text);
      PreparedSide side = new_side.get();
      if (converts_new) {
        side.lines = std::move(new_lines);
        convert_side(side, grammar, new_text, deadline);
      }
      return {std::move(old_side), std::move(side)};
    }
  }
  PreparedSide old_side = prepare_side(grammar, old_text, deadline);
  if (!old_side.ok) return {std::move(old_side), PreparedSide{}};
  return {std::move(old_side), prepare_side(grammar, new_text, deadline)};
}

// The edit script and what comes of it: the moved blocks, and the operations, linked change ranges
// and counts of the record.
struct ScriptRecords {
  SemanticFileDiff diff;
  std::vector<MovedBlock> moved;
};

ScriptRecords script_records(const MatchTree& old_tree, const MatchTree& new_tree, const Matching& matching,
                             const NodeSpans& old_spans, const NodeSpans& new_spans, std::string_view old_text,
                             std::string_view new_text) {
  // 8. Edit script.
  std::vector<EditAction> actions = compute_edit_script(old_tree, new_tree, matching);
  check_budget();

  // 10. Moved blocks.
  ScriptRecords out;
  out.moved = find_moved_blocks(actions, old_tree, new_tree, matching, old_spans, new_spans, old_text);
  check_budget();

  // 11-12. Operations, change ranges, counts.
  SemanticFileDiff& diff = out.diff;
  for (const EditAction& act : actions) {
    switch (act.kind) {
      case EditActionKind::Delete: {
        auto s = old_spans(act.old_node);
        if (!s) break;
        diff.change_ranges.push_back({Side::kOld, s->first, s->second, ChangeKind::kDelete, std::nullopt});
        diff.operations.push_back({OperationKind::kDelete,
                                   fmt::format("{} removed: '{}'", old_tree.label(act.old_node), snippet(old_text, *s)),
                                   *s, std::nullopt});
        ++diff.deletions;
        break;
      }
      case EditActionKind::Insert: {
        auto s = new_spans(act.new_node);
        if (!s) break;
        diff.change_ranges.push_back({Side::kNew, s->first, s->second, ChangeKind::kInsert, std::nullopt});
        diff.operations.push_back({OperationKind::kInsert,
                                   fmt::format("{} added: '{}'", new_tree.label(act.new_node), snippet(new_text, *s)),
                                   std::nullopt, *s});
        ++diff.additions;
        break;
      }
      case EditActionKind::Move: {
        auto os = old_spans(act.old_node);
        auto ns = new_spans(act.new_node);
        if (!os || !ns) break;
        diff.operations.push_back(
            {OperationKind::kMove, fmt::format("{} moved", old_tree.label(act.old_node)), *os, *ns});
        break;
      }
      case EditActionKind::Update: {
        auto os = old_spans(act.old_node);
        auto ns = new_spans(act.new_node);
        if (!os || !ns) break;
        uint32_t at = clamp_u32(diff.change_ranges.size());
        diff.change_ranges.push_back({Side::kOld, os->first, os->second, ChangeKind::kUpdate, at + 1});
        diff.change_ranges.push_back({Side::kNew, ns->first, ns->second, ChangeKind::kUpdate, at});
        diff.operations.push_back({OperationKind::kRename,
                                   fmt::format("{} '{}' changed to '{}'", old_tree.label(act.old_node),
                                               text_of(old_text, *os), text_of(new_text, *ns)),
                                   *os, *ns});
        ++diff.additions;
        ++diff.deletions;
        break;
      }
    }
  }

  check_budget();
  return out;
}

std::optional<SemanticFileDiff> ast_diff_within(std::string_view path, std::string_view old_text,
                                                std::string_view new_text, std::string_view language,
                                                std::optional<BudgetClock::time_point> deadline);

}  // namespace

std::optional<SemanticFileDiff> try_ast_diff(std::string_view path, std::string_view old_text,
                                             std::string_view new_text, std::string_view language,
                                             std::optional<std::chrono::milliseconds> budget) {
  Budget whole = Budget::of(budget);
  ScopedBudget scope(whole);
  try {
    return ast_diff_within(path, old_text, new_text, language, whole.deadline());
  } catch (const BudgetSpent&) {
    return std::nullopt;
  }
}

namespace {

std::optional<SemanticFileDiff> ast_diff_within(std::string_view path, std::string_view old_text,
                                                std::string_view new_text, std::string_view language,
                                                std::optional<BudgetClock::time_point> deadline) {
  // 1-4. Grammar, parses, syntax errors, match trees (and the line scopes, which need only the
  // parses).
  const TSLanguage* grammar = get_tree_sitter_language(language);
  if (grammar == nullptr) return std::nullopt;
  auto [old_side, new_side] = prepare_both_sides(grammar, old_text, new_text, deadline);
  check_budget();
  if (!old_side.ok || !new_side.ok) return std::nullopt;
  const MatchTree& old_tree = old_side.tree;
  const MatchTree& new_tree = new_side.tree;
  const SyntaxTree& old_ts = *old_side.ts;
  const SyntaxTree& new_ts = *new_side.ts;

  // 5-7. Matching and its two refinements.
  Matching matching = match_trees(old_tree, new_tree, MatcherOptions{1, 0.0});
  check_budget();
  matching = drop_doubtful_pairs(std::move(matching), old_tree, new_tree);
  pair_identical_free_siblings(matching, old_tree, new_tree);
  check_budget();

  // 8-12 beside 13 for a large text: the edit script and the records it gives on a thread of their
  // own (with a budget of the diff's deadline; done here if that thread has not begun once the rows
  // are), the rows here; they read the same trees and pairs.
  const NodeSpans& old_spans = *old_side.spans;
  const NodeSpans& new_spans = *new_side.spans;
  const bool large = std::max(old_text.size(), new_text.size()) >= kParallelSideBytes;
  HandedOver<ScriptRecords> script(
      [&] {
        Budget budget(deadline);
        ScopedBudget scope(budget);
        return script_records(old_tree, new_tree, matching, old_spans, new_spans, old_text, new_text);
      },
      large);

  // 13-14. Rows, then their refinement and the moves.
  AlignedLines aligned = build_ast_aligned_lines(AlignedLinesInput{old_text, new_text, matching, old_tree, new_tree,
                                                                   old_spans, new_spans, old_ts.get(), new_ts.get(),
                                                                   &*old_side.lines, &*new_side.lines});
  check_budget();
  ScriptRecords records = script.take();
  SemanticFileDiff& diff = records.diff;
  diff.moves = refine_ast_rows(RefinementInput{old_text, new_text, old_tree, new_tree, old_spans, new_spans, matching,
                                               old_ts.get(), new_ts.get(), aligned.relocated, records.moved,
                                               diff.operations},
                               aligned.rows);
  diff.aligned_lines = std::move(aligned.rows);
  check_budget();

  // 15. Scopes.
  diff.old_scopes = std::move(old_side.scopes);
  diff.new_scopes = std::move(new_side.scopes);

  // 16. The rest of the record.
  diff.path = std::string(path);
  diff.old_content = std::string(old_text);
  diff.new_content = std::string(new_text);
  diff.content_truncated = false;
  diff.diff_mode = DiffMode::kSemantic;
  return std::move(diff);
}

}  // namespace

}  // namespace vornelith::semantic_diff
