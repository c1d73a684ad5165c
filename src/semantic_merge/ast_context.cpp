/*
 * Merges two edited versions of a file by replaying one side's plain edits on the text of the side
 * that restructured it. AstContext::build parses base, ours and theirs and diffs the base against
 * each side; its edit scripts and matchings, keyed by base node id, are what the later steps work
 * from. synthesize condenses both scripts, uses pair_qualifies to pick the structural side, then
 * has build_synthesis carry the other side's edits over through the matching. A doubtful step
 * gives no result instead of a partial merge. The small lookups in between tie a byte range or a
 * script to nodes of the base, or a path to a language.
 */
#include "semantic_merge/ast_context.hpp"

#include <algorithm>
#include <future>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "semantic_diff/languages.hpp"
#include "semantic_diff/ts_match_tree.hpp"

namespace vornelith::semantic_merge {

namespace {

using semantic_diff::ByteRange;
using semantic_diff::kNoNode;
using semantic_diff::SyntaxTree;

// One version parsed and converted; none when it does not parse cleanly.
struct Version {
  SyntaxTree syntax;
  MatchTree tree;
};

// The match tree is built before `syntax` is moved into the result, since the conversion still
// reads it. A tree that contains error nodes is refused just like a failed parse.
std::optional<Version> prepare(const TSLanguage* grammar, std::string_view text) {
  auto syntax = SyntaxTree::parse(grammar, text);
  if (!syntax || syntax->has_error()) return std::nullopt;
  MatchTree tree = semantic_diff::tree_sitter_to_match_tree(*syntax, text);
  return Version{std::move(*syntax), std::move(tree)};
}

// Texts from this size on have their three versions prepared at once and their two diffs worked
// out at once, each on a thread of its own: they share nothing but the base's tree, which both
// diffs only read, and the parses and conversions dominate the merge of a large file. Below it a
// thread costs more than it saves.
constexpr size_t kParallelBytes = 16 * 1024;

// `work` on a thread of its own, or nothing when no thread is to be had (the caller then does it).
template <class Work>
auto on_thread(Work&& work) {
  std::future<std::invoke_result_t<Work>> done;
  try {
    // With std::launch::async, std::async throws std::system_error when no thread can be started;
    // `done` then stays invalid, which is the signal take() looks for. An exception thrown by the
    // work itself is not caught here but comes out of get().
    done = std::async(std::launch::async, std::forward<Work>(work));
  } catch (const std::system_error&) {
  }
  return done;
}

// Runs `work` on the calling thread when no future was started, so callers need not know whether
// the thread came up. get() leaves the future invalid, so a second call would do the work again.
template <class T, class Work>
T take(std::future<T>& done, Work&& work) {
  return done.valid() ? done.get() : work();
}

}  // namespace

std::optional<AstContext> AstContext::build(std::string_view language, std::string_view base, std::string_view ours,
                                            std::string_view theirs) {
  const TSLanguage* grammar = semantic_diff::get_tree_sitter_language(language);
  if (grammar == nullptr) return std::nullopt;
  // One version of 16384 bytes is enough to turn the threads on, even when the other two are tiny.
  const bool parallel = std::max({base.size(), ours.size(), theirs.size()}) >= kParallelBytes;
  auto prepare_ours = [&] { return prepare(grammar, ours); };
  auto prepare_theirs = [&] { return prepare(grammar, theirs); };
  // The threads hold references to this function's locals and arguments. A future from std::async
  // waits for its thread when destroyed, so an early return or an exception here cannot leave a
  // thread reading dead variables.
  std::future<std::optional<Version>> ours_done, theirs_done;
  if (parallel) {
    ours_done = on_thread(prepare_ours);
    theirs_done = on_thread(prepare_theirs);
  }
  std::optional<Version> base_version = prepare(grammar, base);
  std::optional<Version> ours_version, theirs_version;
  // Without threads a failed parse skips the ones after it, as the result is already settled. A
  // version already under way on a thread is collected regardless.
  if (base_version || ours_done.valid()) ours_version = take(ours_done, prepare_ours);
  if ((base_version && ours_version) || theirs_done.valid()) theirs_version = take(theirs_done, prepare_theirs);
  if (!base_version || !ours_version || !theirs_version) return std::nullopt;

  auto diff_theirs = [&] { return semantic_diff::diff_trees(base_version->tree, theirs_version->tree); };
  std::future<semantic_diff::TreeDiff> theirs_diff;
  if (parallel) theirs_diff = on_thread(diff_theirs);
  semantic_diff::TreeDiff to_ours = semantic_diff::diff_trees(base_version->tree, ours_version->tree);
  semantic_diff::TreeDiff to_theirs = take(theirs_diff, diff_theirs);
  // Both diffs have finished by now, so the base tree they read may be moved away. The values
  // follow the member order of AstContext; many neighbours share a type, so swapping ours and
  // theirs here would still compile.
  return AstContext{std::move(base_version->tree),
                    std::move(ours_version->tree),
                    std::move(theirs_version->tree),
                    std::string(base),
                    std::string(ours),
                    std::string(theirs),
                    std::move(to_ours.actions),
                    std::move(to_theirs.actions),
                    std::move(to_ours.matching),
                    std::move(to_theirs.matching),
                    std::move(base_version->syntax),
                    std::move(ours_version->syntax),
                    std::move(theirs_version->syntax)};
}

// For example, when a statement is put inside a new `if`, the `if` has no base partner but the
// statement below it does, so the answer is true.
bool wraps_existing_content(NodeId inserted, const MatchTree& side_tree, const Matching& matching) {
  for (NodeId n : side_tree.preorder(inserted))
    if (matching.has_new(n)) return true;
  return false;
}

// One script can set both flags, for instance with one insert that wraps old content and another
// that does not. Deletes with an id outside the base are dropped, while updates are kept as they
// come, so readers check their ids.
SideOpSummary summarize_side_ops(const std::vector<EditAction>& ops, const Matching& matching,
                                 const MatchTree& side_tree, size_t base_size) {
  SideOpSummary out;
  out.deleted.assign(base_size, false);
  for (const auto& op : ops) {
    switch (op.kind) {
      case EditActionKind::Insert:
        if (wraps_existing_content(op.new_node, side_tree, matching)) out.structural = true;
        else out.adds_new_content = true;
        break;
      case EditActionKind::Delete:
        if (op.old_node < base_size) out.deleted[op.old_node] = true;
        break;
      case EditActionKind::Move:
        out.structural = true;
        break;
      case EditActionKind::Update:
        // A node without a value is recorded as "", so it compares equal to one whose value is
        // empty.
        out.updates.emplace_back(op.old_node, side_tree.value(op.new_node).value_or(""));
        break;
    }
  }
  return out;
}

// The result points into `ops`, which must outlive it and stay unchanged. Ids past the end of
// `nodes` count as outside the set.
std::vector<const EditAction*> ops_in_region(const std::vector<EditAction>& ops, const NodeSet& nodes) {
  std::vector<const EditAction*> out;
  for (const auto& op : ops) {
    if (op.kind == EditActionKind::Insert || (op.old_node < nodes.size() && nodes[op.old_node])) out.push_back(&op);
  }
  return out;
}

void walk_enclosing(TSNode node, size_t start, size_t end, std::optional<TSNode>& slot) {
  std::vector<TSNode> stack{node};
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    if (ts_node_start_byte(n) > start || ts_node_end_byte(n) < end) continue;
    if (ts_node_is_named(n)) slot = n;
    // Children are pushed last to first so that they pop first to last, which keeps the walk in
    // pre-order. That matters for an empty range on a boundary: at [10, 10) both [5, 10) and [10,
    // 20) contain it, and the later sibling wins.
    for (uint32_t i = ts_node_child_count(n); i-- > 0;) stack.push_back(ts_node_child(n, i));
  }
}

// Nothing when even the root does not contain the location. The node refers to the tree held by
// `context`, so it must not outlive it.
std::optional<TSNode> enclosing_node(const AstContext& context, std::pair<size_t, size_t> location) {
  std::optional<TSNode> slot;
  walk_enclosing(context.base_syntax.root(), location.first, location.second, slot);
  return slot;
}

std::optional<std::string> language_of_path(std::string_view path) {
  auto id = semantic_diff::detect_language(path);
  return id ? std::optional<std::string>(*id) : std::nullopt;
}

bool language_has_grammar(const std::optional<std::string>& language) {
  return language && semantic_diff::get_tree_sitter_language(*language) != nullptr;
}

// ----- structural synthesis ----------------------------------------------------------------------

namespace {

// Borrows everything from the context and a summary; both must outlive the view.
struct SideView {
  std::string_view word;
  const MatchTree& tree;
  const std::string& text;
  const std::vector<EditAction>& ops;
  const Matching& matching;
  const SideOpSummary& summary;
};

// `s` is the side whose structure is kept, `o` the side whose edits are replayed on it. Only new
// content rules `o` out here; its moves and wrapping inserts are turned down later by
// build_synthesis.
bool pair_qualifies(const SideView& s, const SideView& o, size_t base_size) {
  if (!s.summary.structural || o.summary.adds_new_content) return false;
  std::vector<const std::string*> s_value(base_size, nullptr);
  for (const auto& [node, value] : s.summary.updates)
    if (node < base_size) s_value[node] = &value;
  // Both sides may update the same node if they agree: "a" and "a" pass, "a" and "b" do not.
  for (const auto& [node, value] : o.summary.updates) {
    if (node < base_size && s_value[node] && *s_value[node] != value) return false;
  }
  // An update by `s` would be lost if `o` deleted that node.
  for (const auto& [node, value] : s.summary.updates) {
    if (o.summary.is_deleted(node)) return false;
  }
  // Each node `o` touched must be accounted for in `s`, by a partner or by a delete.
  auto covered = [&](NodeId n) { return s.matching.has_old(n) || s.summary.is_deleted(n); };
  for (const auto& [node, value] : o.summary.updates)
    if (!covered(node)) return false;
  for (NodeId n = 0; n < o.summary.deleted.size(); ++n)
    if (o.summary.deleted[n] && !covered(n)) return false;
  return true;
}

// A half-open byte range and what takes its place; an empty text deletes the range.
struct Replacement {
  ByteRange range;
  std::string text;
};

// The text with the replacements put in, from the end so that earlier offsets stay valid;
// nothing when two of them overlap (touching is fine) or one lies outside the text.
std::optional<std::string> apply_replacements(std::string text, std::vector<Replacement> replacements) {
  // In "abcdef", [4, 5) to "" gives "abcdf", and then [1, 2) to "XY" gives "aXYcdf"; the first
  // step leaves the offsets of the second alone.
  std::stable_sort(replacements.begin(), replacements.end(),
                   [](const Replacement& a, const Replacement& b) { return a.range.first > b.range.first; });
  // In descending order each range must end by the start of the one before it in the list. A node
  // and its descendant therefore clash: [10, 30) after [15, 20) fails, as 30 > 15.
  for (size_t i = 1; i < replacements.size(); ++i)
    if (replacements[i].range.second > replacements[i - 1].range.first) return std::nullopt;
  for (const auto& r : replacements) {
    if (r.range.second > text.size() || r.range.first > r.range.second) return std::nullopt;
    text.replace(r.range.first, r.range.second - r.range.first, r.text);
  }
  return text;
}

// S's text with O's updates and deletes put on S's partners of the nodes O changed.
std::optional<std::string> build_synthesis(const AstContext& c, const SideView& s, const SideView& o) {
  // The same edits twice: `on_s` makes the result, `on_base` only serves to check that the script
  // is complete.
  std::vector<Replacement> on_s, on_base;
  for (const auto& op : o.ops) {
    if (op.kind == EditActionKind::Insert || op.kind == EditActionKind::Move) return std::nullopt;
    NodeId partner = s.matching.new_for(op.old_node);
    if (partner == kNoNode) return std::nullopt;
    const auto& target = s.tree.range(partner);
    const auto& in_base = c.base_tree.range(op.old_node);
    if (!target || !in_base) return std::nullopt;
    std::string text;
    if (op.kind == EditActionKind::Update) {
      const auto& source = o.tree.range(op.new_node);
      if (!source || source->second > o.text.size() || source->first > source->second) return std::nullopt;
      // The replacement is the node's source text in O, not the value in the summary. For a delete
      // `text` stays empty.
      text = o.text.substr(source->first, source->second - source->first);
    }
    // Copied here and moved on the next line; the other way round this entry would get a
    // moved-from string.
    on_s.push_back({*target, text});
    on_base.push_back({*in_base, std::move(text)});
  }
  // The script shows only named nodes: operators, keywords, punctuation, white space and the
  // separators around a deleted node are not in it. Layering is sound only when O's script
  // rebuilds O's whole text from the base; otherwise O changed more than the script says and
  // the line merge must decide.
  auto rebuilt = apply_replacements(c.base_text, on_base);
  // If O turns "a + b" into "a - c" and the script shows only b to c, the rebuilt text is "a + c"
  // and the synthesis is dropped.
  if (!rebuilt || *rebuilt != o.text) return std::nullopt;
  // S may have moved the partners, so their ranges are sorted and checked for overlap anew.
  return apply_replacements(s.text, std::move(on_s));
}

}  // namespace

std::optional<ThreeWayMerge> synthesize(const AstContext& c, std::string_view path,
                                        const std::optional<std::string>& language) {
  const size_t base_size = c.base_tree.size();
  SideOpSummary ours_summary = summarize_side_ops(c.ours_ops, c.ours_matching, c.ours_tree, base_size);
  SideOpSummary theirs_summary = summarize_side_ops(c.theirs_ops, c.theirs_matching, c.theirs_tree, base_size);
  SideView ours{kOurs, c.ours_tree, c.ours_text, c.ours_ops, c.ours_matching, ours_summary};
  SideView theirs{kTheirs, c.theirs_tree, c.theirs_text, c.theirs_ops, c.theirs_matching, theirs_summary};

  const SideView* s = nullptr;
  const SideView* o = nullptr;
  // Trying ours first does not sway the outcome: both orders can qualify only when both sides are
  // structural, and then build_synthesis meets a move or an insert in O and gives up.
  if (pair_qualifies(ours, theirs, base_size)) {
    s = &ours;
    o = &theirs;
  } else if (pair_qualifies(theirs, ours, base_size)) {
    s = &theirs;
    o = &ours;
  } else {
    return std::nullopt;
  }

  // Picks the wording and the conflict class only. A qualifying side without a wrapping insert
  // must contain a move, and a side with both counts as wrapping.
  bool wrapping = false;
  for (const auto& op : s->ops) {
    if (op.kind == EditActionKind::Insert && wraps_existing_content(op.new_node, s->tree, s->matching)) {
      wrapping = true;
      break;
    }
  }
  auto built = build_synthesis(c, *s, *o);
  if (!built) return std::nullopt;

  MergeHunk hunk;
  hunk.resolution = Resolution::applied(*built);
  hunk.base_text = c.base_text;
  hunk.ours_text = c.ours_text;
  hunk.theirs_text = c.theirs_text;
  hunk.description = fmt::format("{} made {}; {} edited the content - AST synthesis layered both cleanly", s->word,
                                 wrapping ? "a wrapping change" : "a structural move", o->word);
  hunk.merged_line_start = 1;
  hunk.merged_line_end = line_count(*built);
  hunk.conflict_class = wrapping ? ConflictClass::ScaffoldPlusContent : ConflictClass::MovePlusEdit;

  ThreeWayMerge out;
  out.path = std::string(path);
  out.merged_text = std::move(*built);
  out.hunks.push_back(std::move(hunk));
  out.language = language;
  out.engine = MergeEngine::Semantic;
  out.clean = true;
  return out;
}

}  // namespace vornelith::semantic_merge
