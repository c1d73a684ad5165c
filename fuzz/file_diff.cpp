// The file diffs over two versions from users' files. No crash; the same texts give the same
// records, whose JSON reads back to the same value tree (and to the same record when the texts are
// UTF-8). The unified diff applied to the old text gives the new one, with its counts of added and
// removed lines. Every line of each side stands in exactly one row of the token and the
// syntax-aware diffs, in rising order, with its content and offset; the syntax-aware diff's
// ranges, links, operations and moves lie inside the texts, and a fallback says why.
//
// Input: one byte choosing the path, one the unified diff's context lines, then the old and the
// new text separated by the byte 0x1e.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"
#include "common/utf8.hpp"
#include "fuzz_support.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/text_lines.hpp"
#include "semantic_diff/token_diff.hpp"
#include "semantic_diff/unified_diff.hpp"

using namespace vornelith;
using namespace vornelith::semantic_diff;

namespace {

// One path per language of the grammar table, and some without a grammar.
constexpr std::array<std::string_view, 40> kPaths = {
    "run.sh",       "main.c",      "lib.cpp",     "App.cs",     "site.css",    "main.dart",   "mix.exs",
    "Lib.fs",       "main.go",     "Main.hs",     "main.tf",    "index.html",  "Main.java",   "app.js",
    "data.json",    "run.jl",      "Main.kt",     "init.lua",   "README.md",   "flake.nix",   "main.ml",
    "run.pl",       "index.php",   "main.py",     "plot.r",     "app.rb",      "src/lib.rs",  "App.scala",
    "Token.sol",    "App.swift",   "Cargo.toml",  "App.tsx",    "index.ts",    "pom.xml",     "ci.yml",
    "build.zig",    "notes.txt",   "Makefile",    "src/.env",   "odd.RS"};

// Lines ending after each line feed; a last line without one is a line too.
std::vector<std::string_view> lines_with_lf(std::string_view text) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t lf = text.find('\n', from);
    size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    out.push_back(text.substr(from, end - from));
    from = end;
  }
  return out;
}

// The JSON of a record reads back to the same value tree, and to the same record for UTF-8 texts.
template <class T>
std::string check_json(const T& record, bool utf8_texts) {
  const codec::Json written = codec::encode(record);
  const std::string text = codec::dump(written);
  T back;
  try {
    back = codec::from_json_text<T>(text);
  } catch (const codec::DecodeError& e) {
    fuzz::fail(__FILE__, __LINE__, "a diff record's JSON does not read back", text + "\n" + e.what());
  }
  FUZZ_CHECK(fuzz::same_tree(codec::encode(back), written), text);
  if (utf8_texts) FUZZ_CHECK(back == record, text);
  return text;
}

// Applies the unified diff to the old text; also counts its added and removed lines.
std::string apply_unified(std::string_view old_text, std::string_view diff, uint32_t& added, uint32_t& removed,
                          const std::string& what) {
  const auto old_lines = lines_with_lf(old_text);
  auto diff_lines = lines_with_lf(diff);
  FUZZ_CHECK(diff_lines.size() >= 3 && diff_lines[0].starts_with("--- a/") && diff_lines[1].starts_with("+++ b/"), what);
  std::string out;
  size_t next_old = 0;  // index of the first old line not yet copied
  char last_tag = 0;    // the line before a "\ No newline" marker: ' ', '-' or '+'
  bool old_lacked_lf = false;
  for (size_t k = 2; k < diff_lines.size(); ++k) {
    std::string_view line = diff_lines[k];
    FUZZ_CHECK(!line.empty() && line.back() == '\n', what);
    const char tag = line[0];
    if (tag == '\\') {
      FUZZ_CHECK(line == "\\ No newline at end of file\n" && last_tag != 0, what);
      // The last line of a side: on the old side it lacked its line feed; on the new side it is
      // the end of what was written so far.
      if (last_tag != '+') FUZZ_CHECK(old_lacked_lf, what);
      if (last_tag != '-') out.pop_back();
      last_tag = 0;
      continue;
    }
    if (last_tag != 0 && last_tag != '+') FUZZ_CHECK(!old_lacked_lf, what);
    last_tag = 0;
    if (line.starts_with("@@ -")) {
      size_t start = 0, count = 1;
      const char* p = line.data() + 4;
      auto number = [&](size_t& n) {
        FUZZ_CHECK(*p >= '0' && *p <= '9', what);
        n = 0;
        while (*p >= '0' && *p <= '9') n = n * 10 + static_cast<size_t>(*p++ - '0');
      };
      number(start);
      if (*p == ',') {
        ++p;
        number(count);
      }
      // An empty range names the line before it.
      FUZZ_CHECK(count == 0 || start >= 1, what);
      const size_t first = count == 0 ? start : start - 1;
      FUZZ_CHECK(first >= next_old && first <= old_lines.size(), what);
      for (; next_old < first; ++next_old) out += old_lines[next_old];
      continue;
    }
    FUZZ_CHECK(tag == ' ' || tag == '-' || tag == '+', what);
    std::string_view body = line.substr(1);
    if (tag != '+') {
      FUZZ_CHECK(next_old < old_lines.size(), what);
      std::string_view old_line = old_lines[next_old++];
      old_lacked_lf = old_line.back() != '\n';
      // The diff shows a line without its line feed with one, then the marker.
      FUZZ_CHECK(old_line == body.substr(0, body.size() - (old_lacked_lf ? 1 : 0)), what);
    }
    if (tag == '-') ++removed;
    if (tag == '+') ++added;
    if (tag != '-') out += body;
    last_tag = tag;
  }
  if (last_tag != 0 && last_tag != '+') FUZZ_CHECK(!old_lacked_lf, what);
  for (; next_old < old_lines.size(); ++next_old) out += old_lines[next_old];
  return out;
}

void check_unified(std::string_view path, std::string_view old_text, std::string_view new_text, uint32_t context,
                   bool utf8_texts) {
  const std::string what = std::string(path) + "\n[" + std::string(old_text) + "]\n[" + std::string(new_text) + "]";
  const UnifiedFileDiff diff = compute_unified_diff(path, old_text, new_text, context);
  FUZZ_CHECK(diff == compute_unified_diff(path, old_text, new_text, context), what);
  check_json(diff, utf8_texts);
  FUZZ_CHECK(diff.diff.empty() == (old_text == new_text), what + "\n" + diff.diff);
  if (diff.diff.empty()) {
    FUZZ_CHECK(diff.additions == 0 && diff.deletions == 0, what);
    return;
  }
  uint32_t added = 0, removed = 0;
  const std::string applied = apply_unified(old_text, diff.diff, added, removed, what + "\n" + diff.diff);
  FUZZ_CHECK(applied == new_text, what + "\n" + diff.diff + "\napplied [" + applied + "]");
  FUZZ_CHECK(added == diff.additions && removed == diff.deletions, what + "\n" + diff.diff);
}

// The lines as rows show them: split at line feeds, a carriage return before one dropped, text
// after the last line feed a line only when not empty; with their byte offsets.
struct RowLine {
  std::string_view content;
  uint32_t offset;
};
std::vector<RowLine> row_lines(std::string_view text) {
  std::vector<RowLine> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t lf = text.find('\n', from);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view content = text.substr(from, end - from);
    if (lf != std::string_view::npos && content.ends_with('\r')) content.remove_suffix(1);
    out.push_back({content, static_cast<uint32_t>(from)});
    from = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  return out;
}

// Every line of both sides in exactly one row, in order, with its number, content and offset;
// the row kinds agree with the sides present (the syntax-aware rows also show an unchanged line
// whose counterpart lies elsewhere as a one-sided context row); inline changes lie within their line.
void check_rows(const SemanticFileDiff& diff, std::string_view old_text, std::string_view new_text,
                bool one_sided_context, const std::string& what) {
  const auto old_lines = row_lines(old_text), new_lines = row_lines(new_text);
  size_t next_old = 0, next_new = 0;
  auto take = [&](const AlignedLine& line, const std::vector<RowLine>& lines, size_t& next) {
    FUZZ_CHECK(next < lines.size() && line.line_num == next + 1, what + "\nline " + std::to_string(line.line_num));
    FUZZ_CHECK(line.content == lines[next].content && line.byte_offset == lines[next].offset,
               what + "\nline " + std::to_string(line.line_num));
    ++next;
  };
  for (const auto& row : diff.aligned_lines) {
    if (row.old_line) take(*row.old_line, old_lines, next_old);
    if (row.new_line) take(*row.new_line, new_lines, next_new);
    switch (row.kind) {
      case RowKind::kAdded: FUZZ_CHECK(!row.old_line && row.new_line, what); break;
      case RowKind::kDeleted: FUZZ_CHECK(row.old_line && !row.new_line, what); break;
      case RowKind::kContext:
        FUZZ_CHECK((row.old_line && row.new_line) || (one_sided_context && (row.old_line || row.new_line)), what);
        break;
      default: FUZZ_CHECK(row.old_line && row.new_line, what + "\n" + std::string(codec::enum_name(row.kind))); break;
    }
    for (const auto& change : row.inline_changes) {
      const auto& line = change.side == Side::kOld ? row.old_line : row.new_line;
      FUZZ_CHECK(line && change.start <= change.end, what);
      if (utf8::is_valid(line->content)) FUZZ_CHECK(change.end <= utf8::char_count(line->content), what);
    }
  }
  FUZZ_CHECK(next_old == old_lines.size() && next_new == new_lines.size(), what);
  if (old_text == new_text) {
    FUZZ_CHECK(diff.additions == 0 && diff.deletions == 0, what);
    for (const auto& row : diff.aligned_lines) FUZZ_CHECK(row.kind == RowKind::kContext, what);
  }
}

void check_token(std::string_view path, std::string_view old_text, std::string_view new_text, bool utf8_texts) {
  const std::string what = std::string(path) + "\n[" + std::string(old_text) + "]\n[" + std::string(new_text) + "]";
  const SemanticFileDiff diff = compute_token_diff(path, old_text, new_text);
  FUZZ_CHECK(diff == compute_token_diff(path, old_text, new_text), what);
  FUZZ_CHECK(diff.diff_mode == DiffMode::kToken, what);
  check_json(diff, utf8_texts);
  check_rows(diff, old_text, new_text, false, what);
}

bool inside(const std::optional<ByteRange>& range, size_t size) {
  return !range || (range->first <= range->second && range->second <= size);
}

void check_semantic(std::string_view path, std::string_view old_text, std::string_view new_text, bool utf8_texts) {
  const std::string what = std::string(path) + "\n[" + std::string(old_text) + "]\n[" + std::string(new_text) + "]";
  const SemanticFileDiff diff = compute_semantic_diff(path, old_text, new_text);
  FUZZ_CHECK(diff == compute_semantic_diff(path, old_text, new_text), what);
  const std::string json = check_json(diff, utf8_texts);
  FUZZ_CHECK(diff.path == path && diff.old_content == old_text && diff.new_content == new_text && !diff.content_truncated,
             what);
  FUZZ_CHECK(diff.fallback_reason.has_value() == (diff.diff_mode == DiffMode::kToken), what + "\n" + json);
  check_rows(diff, old_text, new_text, true, what + "\n" + json);

  const size_t sizes[] = {old_text.size(), new_text.size()};
  for (size_t i = 0; i < diff.change_ranges.size(); ++i) {
    const ChangeRange& range = diff.change_ranges[i];
    FUZZ_CHECK(range.start_byte <= range.end_byte && range.end_byte <= sizes[range.side == Side::kNew], what + "\n" + json);
    if (range.linked_range_idx) {
      const size_t k = *range.linked_range_idx;
      FUZZ_CHECK(k < diff.change_ranges.size() && diff.change_ranges[k].linked_range_idx == i &&
                     diff.change_ranges[k].side != range.side,
                 what + "\n" + json);
    }
  }
  for (const auto& op : diff.operations)
    FUZZ_CHECK(inside(op.old_range, old_text.size()) && inside(op.new_range, new_text.size()), what + "\n" + json);
  const size_t old_lines = compute_line_byte_offsets(old_text).size(), new_lines = compute_line_byte_offsets(new_text).size();
  for (const auto& move : diff.moves) {
    FUZZ_CHECK(move.hue == move_hue(move.move_id), what + "\n" + json);
    FUZZ_CHECK(move.old_line_start >= 1 && move.old_line_start <= move.old_line_end && move.old_line_end <= old_lines,
               what + "\n" + json);
    FUZZ_CHECK(move.new_line_start >= 1 && move.new_line_start <= move.new_line_end && move.new_line_end <= new_lines,
               what + "\n" + json);
  }
  for (const auto& row : diff.aligned_lines)
    if (row.move_id) {
      const uint32_t id = *row.move_id;
      FUZZ_CHECK(std::any_of(diff.moves.begin(), diff.moves.end(), [&](const MoveInfo& m) { return m.move_id == id; }),
                 what + "\n" + json);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view path = kPaths[data[0] % kPaths.size()];
  const uint32_t context = data[1] % 8;
  auto texts = fuzz::split(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2), '\x1e');
  texts.resize(2);
  const std::string_view old_text = texts[0], new_text = texts[1];
  const bool utf8_texts = utf8::is_valid(old_text) && utf8::is_valid(new_text);
  check_unified(path, old_text, new_text, context, utf8_texts);
  check_token(path, old_text, new_text, utf8_texts);
  check_semantic(path, old_text, new_text, utf8_texts);
  return 0;
}
