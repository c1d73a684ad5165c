#include "semantic_diff/inline_changes.hpp"

#include "common/utf8.hpp"
#include "semantic_diff/budget.hpp"
#include "semantic_diff/sequence_diff.hpp"
#include "semantic_diff/text_lines.hpp"

namespace vornelith::semantic_diff {

namespace {

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Lines this long together ask the diff budget before each pass over their tokens.
constexpr size_t kLongLinesBytes = 64 * 1024;

bool is_space_byte(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool is_pure_added(const AlignedLinePair& row) {
  return row.kind == RowKind::kAdded && !row.old_line && row.new_line;
}
bool is_pure_deleted(const AlignedLinePair& row) {
  return row.kind == RowKind::kDeleted && row.old_line && !row.new_line;
}

}  // namespace

namespace {

// The end of the token that starts at i.
size_t token_end(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  size_t end = i + 1;
  if (is_word_byte(c)) {
    while (end < text.size() && is_word_byte(static_cast<unsigned char>(text[end]))) ++end;
  } else if (is_space_byte(c)) {
    while (end < text.size() && is_space_byte(static_cast<unsigned char>(text[end]))) ++end;
  } else if (c >= 0x80) {
    end = i + utf8::char_at(text, i).length;
  }
  return end;
}

}  // namespace

std::vector<std::string_view> code_word_tokens(std::string_view text) {
  // Counted first, so that a long line's millions of tokens go into one allocation instead of a
  // chain of ever larger copies.
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i = token_end(text, i)) ++count;
  std::vector<std::string_view> tokens;
  tokens.reserve(count);
  for (size_t i = 0; i < text.size();) {
    const size_t end = token_end(text, i);
    tokens.push_back(text.substr(i, end - i));
    i = end;
  }
  return tokens;
}

std::vector<InlineChange> compute_word_inline_changes(std::string_view old_line, std::string_view new_line) {
  const Indentation old_indent = leading_white_space(old_line), new_indent = leading_white_space(new_line);
  const std::string_view old_body = old_line.substr(old_indent.bytes), new_body = new_line.substr(new_indent.bytes);
  // A line of megabytes (a minified bundle) takes longer to cut into tokens and number them than
  // the token diff's whole budget, and only the sequence diff after them would ask it: such a
  // pair asks before each pass, and past the deadline shows both bodies changed whole.
  const bool long_lines = old_body.size() + new_body.size() >= kLongLinesBytes;
  auto given_up = [&] {
    std::vector<InlineChange> whole;
    if (old_body == new_body) return whole;
    const uint32_t old_start = clamp_u32(old_indent.chars), new_start = clamp_u32(new_indent.chars);
    if (!old_body.empty()) whole.push_back({old_start, clamp_u32(old_start + utf8::char_count(old_body)), Side::kOld});
    if (!new_body.empty()) whole.push_back({new_start, clamp_u32(new_start + utf8::char_count(new_body)), Side::kNew});
    return whole;
  };
  if (long_lines && budget_spent_now()) return given_up();
  const auto old_tokens = code_word_tokens(old_body);
  const auto new_tokens = code_word_tokens(new_body);
  if (long_lines && budget_spent_now()) return given_up();
  const auto [old_ids, new_ids] = number_items(old_tokens, new_tokens, std::hash<std::string_view>{}, std::equal_to<>{});
  if (long_lines && budget_spent_now()) return given_up();
  size_t old_cursor = old_indent.chars, new_cursor = new_indent.chars;

  std::vector<InlineChange> changes;
  auto add = [&](Side side, size_t& cursor, std::string_view token) {
    const size_t start = cursor;
    cursor += utf8::char_count(token);
    // A stretch that starts where the last one of its side ended extends it.
    if (!changes.empty() && changes.back().side == side && changes.back().end == clamp_u32(start))
      changes.back().end = clamp_u32(cursor);
    else
      changes.push_back({clamp_u32(start), clamp_u32(cursor), side});
  };
  for (const DiffRun& run : diff_ids(DiffAlgorithm::kMyers, old_ids, new_ids)) {
    if (run.tag == DiffTag::kEqual) {
      for (size_t i = run.old_start; i < run.old_end; ++i) old_cursor += utf8::char_count(old_tokens[i]);
      for (size_t j = run.new_start; j < run.new_end; ++j) new_cursor += utf8::char_count(new_tokens[j]);
      continue;
    }
    for (size_t i = run.old_start; i < run.old_end; ++i) add(Side::kOld, old_cursor, old_tokens[i]);
    for (size_t j = run.new_start; j < run.new_end; ++j) add(Side::kNew, new_cursor, new_tokens[j]);
  }
  return changes;
}

void fuse_identical_relocated_blocks(std::vector<AlignedLinePair>& rows) {
  std::vector<bool> removed(rows.size(), false);
  std::vector<size_t> deleted, added;
  size_t j = 0;
  while (j < rows.size()) {
    size_t end = j;
    deleted.clear();
    added.clear();
    for (; end < rows.size(); ++end) {
      if (is_pure_deleted(rows[end])) deleted.push_back(end);
      else if (is_pure_added(rows[end])) added.push_back(end);
      else break;
    }
    // Pairs by rank within the run, not by content.
    for (size_t i = 0; i < std::min(deleted.size(), added.size()); ++i) {
      AlignedLinePair& del = rows[deleted[i]];
      AlignedLinePair& add = rows[added[i]];
      if (del.old_line->content != add.new_line->content) continue;
      del.new_line = std::move(add.new_line);
      del.kind = RowKind::kContext;
      del.inline_changes.clear();
      removed[added[i]] = true;
    }
    j = end == j ? j + 1 : end;
  }
  size_t kept = 0;
  for (size_t k = 0; k < rows.size(); ++k)
    if (!removed[k]) {
      if (kept != k) rows[kept] = std::move(rows[k]);
      ++kept;
    }
  rows.resize(kept);
}

}  // namespace vornelith::semantic_diff
