#include "semantic_merge/unified_patch.hpp"

#include <algorithm>
#include <limits>

#include "semantic_diff/text_lines.hpp"

namespace vornelith::semantic_merge {

namespace {

bool read_number(std::string_view& s, uint32_t& out) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  uint64_t value = 0;
  while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
    value = value * 10 + static_cast<uint64_t>(s.front() - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return false;
    s.remove_prefix(1);
  }
  out = static_cast<uint32_t>(value);
  return true;
}

// "-12,3" or "-12" (a count of 1) after the sign.
bool read_range(std::string_view& s, char sign, uint32_t& start, uint32_t& count) {
  if (s.empty() || s.front() != sign) return false;
  s.remove_prefix(1);
  if (!read_number(s, start)) return false;
  count = 1;
  if (!s.empty() && s.front() == ',') {
    s.remove_prefix(1);
    if (!read_number(s, count)) return false;
  }
  return true;
}

// "@@ -a,b +c,d @@", optionally followed by a blank and the section text.
bool read_hunk_header(std::string_view line, PatchHunk& hunk) {
  if (!line.starts_with("@@ ")) return false;
  line.remove_prefix(3);
  if (!read_range(line, '-', hunk.old_start, hunk.old_count)) return false;
  if (!line.starts_with(" ")) return false;
  line.remove_prefix(1);
  if (!read_range(line, '+', hunk.new_start, hunk.new_count)) return false;
  if (!line.starts_with(" @@")) return false;
  line.remove_prefix(3);
  if (!line.empty() && line.front() != ' ') return false;
  // A side with lines starts at line 1 or later.
  if ((hunk.old_count > 0 && hunk.old_start == 0) || (hunk.new_count > 0 && hunk.new_start == 0)) return false;
  return true;
}

// The line index at which a side of the hunk begins (a side without lines sits after its line).
uint64_t side_begin(uint32_t start, uint32_t count) { return count == 0 ? start : uint64_t{start} - 1; }

}  // namespace

std::optional<UnifiedPatch> parse_unified_patch(std::string_view text) {
  std::vector<std::string_view> lines = semantic_diff::split_lines_keeping_lf(text);
  for (std::string_view& line : lines)
    if (line.ends_with('\n')) line.remove_suffix(1);
  size_t i = 0;
  if (i < lines.size() && lines[i].starts_with("--- ")) {
    if (i + 1 >= lines.size() || !lines[i + 1].starts_with("+++ ")) return std::nullopt;
    i += 2;
  }
  UnifiedPatch patch;
  // Once a side's line ended the file without a line feed, that side has no further line.
  bool old_ended = false, new_ended = false;
  uint64_t old_end = 0, new_end = 0;  // where the previous hunk's sides ended, in lines
  while (i < lines.size()) {
    PatchHunk hunk;
    if (!read_hunk_header(lines[i], hunk)) return std::nullopt;
    ++i;
    const uint64_t old_begin = side_begin(hunk.old_start, hunk.old_count);
    const uint64_t new_begin = side_begin(hunk.new_start, hunk.new_count);
    if (old_begin < old_end || new_begin < new_end) return std::nullopt;
    // Which sides the previous line belonged to, for a marker after it.
    bool last_old = false, last_new = false;
    auto take = [&](bool to_old, bool to_new, std::string_view content) {
      if ((to_old && (old_ended || hunk.old_lines.size() >= hunk.old_count)) ||
          (to_new && (new_ended || hunk.new_lines.size() >= hunk.new_count)))
        return false;
      std::string line(content);
      line += '\n';
      if (to_old) hunk.old_lines.push_back(line);
      if (to_new) hunk.new_lines.push_back(std::move(line));
      last_old = to_old;
      last_new = to_new;
      return true;
    };
    auto complete = [&] { return hunk.old_lines.size() == hunk.old_count && hunk.new_lines.size() == hunk.new_count; };
    while (true) {
      if (i < lines.size() && lines[i].starts_with("\\")) {
        // "\ No newline at end of file": the previous line has no line feed and ends its side(s).
        if (!last_old && !last_new) return std::nullopt;
        if (last_old) {
          hunk.old_lines.back().pop_back();
          old_ended = true;
        }
        if (last_new) {
          hunk.new_lines.back().pop_back();
          new_ended = true;
        }
        last_old = last_new = false;
        ++i;
        continue;
      }
      if (complete()) break;
      if (i >= lines.size()) return std::nullopt;
      std::string_view line = lines[i];
      bool ok = false;
      if (line.empty()) {
        ok = take(true, true, "");  // a context line whose blank was trimmed away
      } else if (line.front() == ' ') {
        ok = take(true, true, line.substr(1));
      } else if (line.front() == '-') {
        ok = take(true, false, line.substr(1));
      } else if (line.front() == '+') {
        ok = take(false, true, line.substr(1));
      }
      if (!ok) return std::nullopt;
      ++i;
    }
    old_end = old_begin + hunk.old_count;
    new_end = new_begin + hunk.new_count;
    patch.hunks.push_back(std::move(hunk));
  }
  return patch;
}

std::optional<std::string> apply_unified_patch(const UnifiedPatch& patch, std::string_view current) {
  const std::vector<std::string_view> lines = semantic_diff::split_lines_keeping_lf(current);
  const int64_t n = static_cast<int64_t>(lines.size());
  std::string out;
  out.reserve(current.size());
  int64_t copied = 0;  // lines of `current` already in `out` (or replaced)
  int64_t shift = 0;   // how far the previous hunks were found from where their headers said
  auto matches_at = [&](const PatchHunk& hunk, int64_t at) {
    const int64_t count = static_cast<int64_t>(hunk.old_lines.size());
    if (at < copied || at + count > n) return false;
    for (int64_t k = 0; k < count; ++k)
      if (lines[static_cast<size_t>(at + k)] != hunk.old_lines[static_cast<size_t>(k)]) return false;
    // A new side ending without a line feed ends the file.
    if (!hunk.new_lines.empty() && !hunk.new_lines.back().ends_with('\n') && at + count != n) return false;
    return true;
  };
  for (const PatchHunk& hunk : patch.hunks) {
    const int64_t stated = static_cast<int64_t>(side_begin(hunk.old_start, hunk.old_count)) + shift;
    std::optional<int64_t> found;
    if (hunk.old_lines.empty()) {
      if (matches_at(hunk, stated)) found = stated;
    } else {
      // Looked for outward from where the header says, within the lines not yet used: a header
      // naming a line far past the end (a number of ten digits) is looked for from the end, the
      // same places in the same order, not counted down to it one by one.
      const int64_t from = std::clamp(stated, copied, n);
      const int64_t reach = std::max(from - copied, n - from);
      for (int64_t d = 0; d <= reach && !found; ++d) {
        if (matches_at(hunk, from - d))
          found = from - d;
        else if (d > 0 && matches_at(hunk, from + d))
          found = from + d;
      }
    }
    if (!found) return std::nullopt;
    for (; copied < *found; ++copied) out.append(lines[static_cast<size_t>(copied)]);
    for (const std::string& line : hunk.new_lines) out.append(line);
    copied += static_cast<int64_t>(hunk.old_lines.size());
    shift = *found - static_cast<int64_t>(side_begin(hunk.old_start, hunk.old_count));
  }
  for (; copied < n; ++copied) out.append(lines[static_cast<size_t>(copied)]);
  return out;
}

}  // namespace vornelith::semantic_merge
