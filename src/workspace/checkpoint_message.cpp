#include "workspace/checkpoint_message.hpp"

#include <vector>

namespace vornelith::workspace {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::vector<std::string_view> split_lines(std::string_view message) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < message.size()) {
    size_t nl = message.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(message.substr(start));  // a last line without line feed keeps its CR
      break;
    }
    std::string_view line = message.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::string kind_from_trailer(std::string_view value) {
  if (value == "wip") return "wip";
  if (value == "auto") return "recovery";
  if (value == "merge") return "merge";
  if (value == "external") return "external";
  return "manual_restore_point";
}

}  // namespace

std::optional<int64_t> parse_i64_strict(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value than the positive one.
  int64_t value = 0;
  constexpr int64_t kMin = INT64_MIN;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

ParsedRuzorivuvCommit parse_ruzorivuv_commit_message(std::string_view message) {
  ParsedRuzorivuvCommit parsed;
  auto lines = split_lines(message);
  if (lines.empty()) return parsed;
  parsed.title = std::string(trim(lines[0]));
  std::vector<std::string_view> body;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i == 1 && is_blank(line)) continue;
    if (starts_with(line, kKindTrailer)) {
      parsed.kind = kind_from_trailer(trim(line.substr(kKindTrailer.size())));
      parsed.has_kind_trailer = true;
    } else if (starts_with(line, kMergedFromTrailer)) {
      parsed.merged_from_checkpoint_id = std::string(trim(line.substr(kMergedFromTrailer.size())));
    } else if (starts_with(line, kDvrTimeTrailer)) {
      parsed.dvr_time_ms = parse_i64_strict(trim(line.substr(kDvrTimeTrailer.size())));
    } else if (starts_with(line, "Vornelith-") && line.find(':') != std::string_view::npos) {
      // A trailer of the system this reader does not use.
    } else {
      body.push_back(line);
    }
  }
  while (!body.empty() && is_blank(body.back())) body.pop_back();
  for (size_t i = 0; i < body.size(); ++i) {
    if (i > 0) parsed.body += '\n';
    parsed.body += body[i];
  }
  return parsed;
}

std::string truncate_for_prompt(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += kTruncationMarker;
  return out;
}

}  // namespace vornelith::workspace
