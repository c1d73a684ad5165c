#include "semantic_merge/classify.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "semantic_diff/syntax_tree.hpp"
#include "semantic_merge/ast_context.hpp"

namespace vornelith::semantic_merge {

namespace {

constexpr std::string_view kOpenMarker = "<<<<<<<";
constexpr std::string_view kBaseMarker = "|||||||";
constexpr std::string_view kSeparator = "=======";
constexpr std::string_view kCloseMarker = ">>>>>>>";

size_t char_len(unsigned char lead) {
  if (lead < 0xC0) return 1;  // ASCII, or a stray continuation byte taken alone
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Byte length of the white-space character at `i`, 0 when the character there is not one.
size_t whitespace_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c0 = b(0);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
  if (c0 == 0xE2 && b(1) == 0x80) {
    unsigned c2 = b(2);  // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;
  }
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

size_t next_char(std::string_view s, size_t i) {
  return std::min(s.size(), i + char_len(static_cast<unsigned char>(s[i])));
}

// Byte offset of the start of the line after the line that `marker_line` starts (or the end).
size_t after_line(std::string_view text, size_t marker_line) {
  size_t nl = text.find('\n', marker_line);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

std::optional<ConflictBlock> cut_block(std::string_view text, size_t from) {
  auto open = find_line_starting_with(text, from, kOpenMarker);
  if (!open) return std::nullopt;
  auto base = find_line_starting_with(text, *open, kBaseMarker);
  if (!base) return std::nullopt;
  auto sep = find_line_starting_with(text, *base, kSeparator);
  if (!sep) return std::nullopt;
  auto close = find_line_starting_with(text, *sep, kCloseMarker);
  if (!close) return std::nullopt;
  ConflictBlock block;
  block.start = *open;
  block.end = after_line(text, *close);
  block.block_text = std::string(text.substr(block.start, block.end - block.start));
  auto section = [&](size_t marker, size_t next) {
    size_t begin = std::min(after_line(text, marker), next);
    return std::string(text.substr(begin, next - begin));
  };
  block.ours_section = section(*open, *base);
  block.base_section = section(*base, *sep);
  block.theirs_section = section(*sep, *close);
  return block;
}

// Languages whose layout is syntax: there a line's leading indentation, and where lines break,
// carry meaning.
bool indentation_is_syntax(const std::optional<std::string>& language) {
  if (!language) return false;
  for (std::string_view id : {"python", "yaml", "haskell", "fsharp", "markdown"})
    if (*language == id) return true;
  return false;
}

bool contains(std::string_view kind, std::string_view part) { return kind.find(part) != std::string_view::npos; }

// Node kinds, across the grammars, of literals whose white space is their content: strings,
// heredocs, quoted scalars, characters. The pieces of code that strings embed (interpolations,
// substitutions) and the containers that only join strings are not.
bool is_literal_kind(std::string_view kind) {
  for (std::string_view code :
       {"interpolation", "substitution", "eval", "concatenated", "chained", "array", "bitstring"})
    if (contains(kind, code)) return false;
  if (contains(kind, "string") || contains(kind, "heredoc_body") || contains(kind, "heredoc_content") ||
      contains(kind, "heredoc_redirect") || contains(kind, "quoted_template") || contains(kind, "quoted_content") ||
      contains(kind, "quote_scalar") || contains(kind, "block_scalar"))
    return true;
  return kind == "char" || kind == "character" || kind == "charlist" || kind == "rune_literal" ||
         kind.ends_with("char_literal") || kind.ends_with("character_literal");
}

// Whether white space at [start, end) of the parsed text lies inside a literal (an empty range: a
// position strictly inside one). The descent follows the nodes that overlap the range; the
// deepest literal or piece of code on the way decides.
bool inside_literal(TSNode root, uint32_t start, uint32_t end) {
  bool inside = false;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (;;) {
    TSNode node = ts_tree_cursor_current_node(&cursor);
    if (ts_node_is_named(node)) {
      if (is_literal_kind(ts_node_type(node))) inside = true;
      else if (ts_node_child_count(node) > 0) inside = false;  // code, also code embedded in a string
    }
    if (ts_tree_cursor_goto_first_child_for_byte(&cursor, start) < 0) break;
    TSNode child = ts_tree_cursor_current_node(&cursor);
    if (!(ts_node_start_byte(child) < end && start < ts_node_end_byte(child))) break;
  }
  ts_tree_cursor_delete(&cursor);
  return inside;
}

// Decides whether a side's section differs from the base section only in white space that is
// not syntax. Trimming and stripping see white space as layout; that holds except in a literal's
// content and, where layout is syntax, in indentation and line breaks. The base is parsed only
// when a block needs it and the merge has no parsed context.
class WhitespaceSense {
 public:
  WhitespaceSense(const AstContext* context, const std::optional<std::string>& language, std::string_view base)
      : context_(context), language_(language), base_(base), layout_(indentation_is_syntax(language)) {}

  // `side` and the base section of `block` hold the same text with white space stripped. They
  // are walked together, one run of white space (a gap, possibly empty) before each other
  // character and one after the last; gaps that differ must lie outside literals of the base
  // and, where layout is syntax, keep the line breaks and the indentation after them. The
  // section begins a line, so its first gap starts one; its last gap only ends lines.
  bool only_layout_changed(const ConflictBlock& block, std::string_view side) {
    std::string_view b = block.base_section;
    size_t i = 0, j = 0;
    for (bool first = true;; first = false) {
      size_t gap_b = i, gap_x = j;
      while (size_t w = i < b.size() ? whitespace_at(b, i) : 0) i += w;
      while (size_t w = j < side.size() ? whitespace_at(side, j) : 0) j += w;
      bool last = i == b.size();
      if (last != (j == side.size())) return false;
      std::string_view gb = b.substr(gap_b, i - gap_b), gx = side.substr(gap_x, j - gap_x);
      if (gb != gx) {
        if (layout_ && !last && !same_layout(gb, gx, first)) return false;
        if (block.base_location && in_literal(block.base_location->first + gap_b, block.base_location->first + i))
          return false;
      }
      if (last) return true;
      size_t nb = next_char(b, i), nx = next_char(side, j);
      if (b.substr(i, nb - i) != side.substr(j, nx - j)) return false;
      i = nb;
      j = nx;
    }
  }

 private:
  static bool same_layout(std::string_view gb, std::string_view gx, bool line_start) {
    size_t nl_b = gb.rfind('\n'), nl_x = gx.rfind('\n');
    bool breaks_b = line_start || nl_b != std::string_view::npos;
    bool breaks_x = line_start || nl_x != std::string_view::npos;
    if (breaks_b != breaks_x) return false;
    if (!breaks_b) return true;
    auto indentation = [](std::string_view gap, size_t nl) {
      return nl == std::string_view::npos ? gap : gap.substr(nl + 1);
    };
    return indentation(gb, nl_b) == indentation(gx, nl_x);
  }

  bool in_literal(size_t start, size_t end) {
    if (end > std::numeric_limits<uint32_t>::max()) return false;
    std::optional<TSNode> root;
    if (context_) {
      root = context_->base_syntax.root();
    } else if (language_) {
      if (!parsed_) parsed_ = semantic_diff::SyntaxTree::parse(*language_, base_);
      if (*parsed_) root = (*parsed_)->root();
    }
    return root && inside_literal(*root, static_cast<uint32_t>(start), static_cast<uint32_t>(end));
  }

  const AstContext* context_;
  const std::optional<std::string>& language_;
  std::string_view base_;
  bool layout_;
  std::optional<std::optional<semantic_diff::SyntaxTree>> parsed_;  // outer: tried
};

struct Classified {
  ConflictClass conflict_class;
  std::string description;
  bool ours_only_layout = false;  // ours differs from base only in white space that is not syntax
};

std::optional<Classified> classify_textually(const ConflictBlock& block, WhitespaceSense& sense) {
  const std::string& o = block.ours_section;
  const std::string& b = block.base_section;
  const std::string& t = block.theirs_section;
  if (o == t) return Classified{ConflictClass::Identical, "both sides made the same edit"};
  std::string_view to = trim_whitespace(o), tb = trim_whitespace(b), tt = trim_whitespace(t);
  // A side whose stripped text equals the base's changed only white space; whether that white
  // space is layout is decided once per side, when a rule asks.
  std::optional<std::string> sb;
  std::optional<bool> ours_layout, theirs_layout;
  auto only_layout = [&](const std::string& side, std::optional<bool>& memo) {
    if (!memo) {
      if (!sb) sb = strip_whitespace(b);
      memo = strip_whitespace(side) == *sb && sense.only_layout_changed(block, side);
    }
    return *memo;
  };
  auto ours = [&] { return only_layout(o, ours_layout); };
  auto theirs = [&] { return only_layout(t, theirs_layout); };
  auto textual = [&](ConflictClass c, const char* description) {
    return Classified{c, description, ours()};
  };
  if (to == tb && ours()) return textual(ConflictClass::DisjointSubtree, "only theirs changed; ours matches base");
  if (tt == tb && theirs()) return textual(ConflictClass::DisjointSubtree, "only ours changed; theirs matches base");
  if (ours() && !theirs()) return textual(ConflictClass::ReformatPlusEdit, "ours reformatted; theirs has logic change");
  if (theirs() && !ours()) return textual(ConflictClass::ReformatPlusEdit, "theirs reformatted; ours has logic change");
  if (tb.empty() && !to.empty() && !tt.empty())
    return Classified{ConflictClass::OverlapAdditive, "both sides added different content at the same location"};
  return std::nullopt;
}

Resolution resolve(const ConflictBlock& block, const Classified& classified) {
  switch (classified.conflict_class) {
    case ConflictClass::Identical:
    case ConflictClass::DisjointSubtree:
    case ConflictClass::ReformatPlusEdit:
      return Resolution::applied(
          resolve_auto_apply_block(block, classified.conflict_class, classified.ours_only_layout));
    case ConflictClass::MovePlusEdit:
    case ConflictClass::ScaffoldPlusContent:
    case ConflictClass::RenamePropagation:
      return Resolution::suggested(block.ours_section);
    case ConflictClass::OverlapAdditive:
      return Resolution::suggested(block.ours_section + block.theirs_section);
    case ConflictClass::OverlapModified:
    case ConflictClass::StructuralContradiction:
    case ConflictClass::Unparseable:
      break;
  }
  return Resolution::manual();
}

// Without a syntax tree: the line before the nearest unclosed "{" in front of the base section.
std::optional<std::string> node_kind_by_braces(std::string_view base, std::string_view section) {
  if (section.empty()) return std::nullopt;
  size_t p = base.find(section);
  if (p == std::string_view::npos || p == 0) return std::nullopt;
  int64_t depth = 0;
  for (size_t i = p; i-- > 0;) {
    if (base[i] == '}') {
      ++depth;
    } else if (base[i] == '{') {
      if (depth == 0) {
        size_t line_start = base.rfind('\n', i);
        line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
        std::string_view head = trim_whitespace(base.substr(line_start, i - line_start));
        if (head.empty()) return std::nullopt;
        size_t end = 0;
        for (int chars = 0; chars < 80 && end < head.size(); ++chars) end = next_char(head, end);
        return std::string(head.substr(0, end));
      }
      --depth;
    }
  }
  return std::nullopt;
}

uint32_t clamp_u32(size_t v) {
  return static_cast<uint32_t>(std::min<size_t>(v, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  size_t first = text.size(), last = 0;
  for (size_t i = 0; i < text.size();) {
    if (size_t w = whitespace_at(text, i)) {
      i += w;
      continue;
    }
    size_t next = next_char(text, i);
    if (first == text.size()) first = i;
    last = next;
    i = next;
  }
  if (first == text.size()) return text.substr(text.size());
  return text.substr(first, last - first);
}

std::string strip_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (size_t w = whitespace_at(text, i)) {
      i += w;
      continue;
    }
    size_t next = next_char(text, i);
    out.append(text.substr(i, next - i));
    i = next;
  }
  return out;
}

std::optional<size_t> find_line_starting_with(std::string_view text, size_t from, std::string_view marker) {
  size_t p = from;
  while (p < text.size()) {
    if (text.size() - p >= marker.size() && text.compare(p, marker.size(), marker) == 0) return p;
    size_t nl = text.find('\n', p);
    if (nl == std::string_view::npos) break;
    p = nl + 1;
  }
  return std::nullopt;
}

std::string resolve_auto_apply_block(const ConflictBlock& block, ConflictClass c, bool ours_only_layout) {
  if (c == ConflictClass::Identical) return block.ours_section;
  // The side that changed more than white space wins; a change of white space alone gives way.
  return ours_only_layout ? block.theirs_section : block.ours_section;
}

ThreeWayMerge classify_and_resolve(std::string_view path, const std::optional<std::string>& language,
                                   std::string_view base, std::string_view ours, std::string_view theirs,
                                   std::string_view conflicted) {
  std::optional<AstContext> context;
  if (language) context = AstContext::build(*language, base, ours, theirs);
  return classify_and_resolve_with(context ? &*context : nullptr, path, language, base, conflicted);
}

ThreeWayMerge classify_and_resolve_with(const AstContext* context, std::string_view path,
                                        const std::optional<std::string>& language, std::string_view base,
                                        std::string_view conflicted) {
  std::vector<ConflictBlock> blocks;
  for (size_t pos = 0;;) {
    auto block = cut_block(conflicted, pos);
    if (!block) break;
    pos = block->end;
    blocks.push_back(std::move(*block));
    if (pos >= conflicted.size()) break;
  }

  // Each block's base section is looked for after the previous one's, so equal sections each
  // find their own occurrence.
  size_t cursor = 0;
  for (auto& block : blocks) {
    if (block.base_section.empty()) continue;
    size_t at = base.find(block.base_section, cursor);
    if (at == std::string_view::npos) continue;
    block.base_location = std::pair{at, at + block.base_section.size()};
    cursor = at + block.base_section.size();
  }

  ThreeWayMerge out;
  out.path = std::string(path);
  out.language = language;
  out.engine = context ? MergeEngine::Semantic : MergeEngine::TextFallback;
  out.clean = true;
  std::vector<std::pair<size_t, size_t>> spans;
  WhitespaceSense sense(context, language, base);
  size_t copied = 0;
  for (const auto& block : blocks) {
    out.merged_text.append(conflicted.substr(copied, block.start - copied));
    copied = block.end;

    std::optional<TSNode> enclosing;
    if (context && block.base_location) enclosing = enclosing_node(*context, *block.base_location);
    std::optional<Classified> classified = classify_textually(block, sense);
    if (!classified && enclosing) {
      if (auto by_syntax = classify_by_syntax(*context, *enclosing))
        classified = Classified{by_syntax->first, std::move(by_syntax->second)};
    }
    if (!classified)
      classified = Classified{ConflictClass::OverlapModified, "both sides modified the same region differently"};

    Resolution resolution = resolve(block, *classified);
    size_t span_start = out.merged_text.size();
    if (resolution.kind == ResolutionKind::Applied) {
      out.merged_text.append(*resolution.text);
    } else {
      out.merged_text.append(block.block_text);
      out.clean = false;
    }
    spans.emplace_back(span_start, out.merged_text.size());

    std::optional<std::string> node_kind =
        enclosing ? node_kind_by_syntax(*context, *enclosing) : node_kind_by_braces(base, block.base_section);

    MergeHunk hunk;
    hunk.resolution = std::move(resolution);
    hunk.base_text = block.base_section;
    hunk.ours_text = block.ours_section;
    hunk.theirs_text = block.theirs_section;
    hunk.description = std::move(classified->description);
    hunk.node_kind = std::move(node_kind);
    hunk.conflict_class = classified->conflict_class;
    out.hunks.push_back(std::move(hunk));
  }
  out.merged_text.append(conflicted.substr(std::min(copied, conflicted.size())));

  // Line of a byte: the line starts at or before it, i.e. one more than the line feeds before it.
  const std::string& text = out.merged_text;
  size_t counted_to = 0, line = 1;
  auto line_of = [&](size_t offset) {
    offset = std::min<size_t>(offset, std::numeric_limits<uint32_t>::max());
    line += static_cast<size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted_to),
                                           text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
    counted_to = offset;
    return clamp_u32(line);
  };
  for (size_t i = 0; i < spans.size(); ++i) {
    auto [start, end] = spans[i];
    out.hunks[i].merged_line_start = line_of(start);
    out.hunks[i].merged_line_end = end > start ? line_of(end - 1) : out.hunks[i].merged_line_start;
  }
  return out;
}

ThreeWayMerge one_sided(std::string_view path, const std::optional<std::string>& language, std::string_view base,
                        std::string_view ours, std::string_view theirs, bool theirs_changed) {
  std::string_view changed = theirs_changed ? theirs : ours;
  MergeHunk hunk;
  hunk.resolution = Resolution::applied(std::string(changed));
  hunk.base_text = std::string(base);
  hunk.ours_text = std::string(ours);
  hunk.theirs_text = std::string(theirs);
  hunk.description = theirs_changed ? "only theirs changed; ours matches base" : "only ours changed; theirs matches base";
  hunk.merged_line_start = 1;
  hunk.merged_line_end = line_count(changed);
  hunk.conflict_class = ConflictClass::DisjointSubtree;

  ThreeWayMerge out;
  out.path = std::string(path);
  out.merged_text = std::string(changed);
  out.hunks.push_back(std::move(hunk));
  out.language = language;
  out.engine = language_has_grammar(language) ? MergeEngine::Semantic : MergeEngine::TextFallback;
  out.clean = true;
  return out;
}

}  // namespace vornelith::semantic_merge
