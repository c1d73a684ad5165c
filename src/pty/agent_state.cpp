#include "pty/agent_state.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/log.hpp"

namespace vornelith::pty {

namespace {

constexpr char kEsc = '\x1b';

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("vornelith::pty");
  return l;
}

// Bytes of the character that starts with `lead` (1 for a stray continuation or invalid byte).
size_t char_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The last `n` bytes of `text`, started at the next character boundary.
std::string_view tail_bytes(std::string_view text, size_t n) {
  if (text.size() <= n) return text;
  size_t start = text.size() - n;
  while (start < text.size() && is_continuation(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

void append_bounded(std::string& buffer, std::string_view chunk) {
  constexpr size_t kCap = StateDetector::kBufferBytes;
  if (chunk.size() >= kCap && buffer.size() + chunk.size() > kCap) {
    // All that is kept comes from the chunk: copying the rest of it only to cut it off cost a
    // chunk's copy on every long read.
    size_t start = chunk.size() - kCap;
    while (start < chunk.size() && is_continuation(static_cast<unsigned char>(chunk[start]))) ++start;
    buffer.assign(chunk.substr(start));
    return;
  }
  buffer.append(chunk);
  if (buffer.size() > kCap) {
    std::string_view kept = tail_bytes(buffer, kCap);
    buffer.erase(0, buffer.size() - kept.size());
  }
}

// Calls fn(code_point, begin, end) for each character; an invalid sequence reads as a negative code point.
template <class Fn>
void for_each_char(std::string_view text, Fn&& fn) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    int32_t begin = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    fn(c, static_cast<size_t>(begin), static_cast<size_t>(i));
  }
}

bool is_white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// 1 for an ASCII byte that shows: ASCII white space is tab to carriage return and the blank.
uint32_t shows_ascii(uint8_t c) { return !(c == 0 || c == ' ' || (c >= '\t' && c <= '\r')); }

uint64_t count_visible(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  constexpr int32_t kBlock = 64;
  uint64_t n = 0;
  int32_t i = 0;
  while (i < length) {
    const int32_t end = std::min(length, i + kBlock);
    if (end - i == kBlock) {
      // A block of ASCII, nearly all of a terminal's output, is counted at once without a
      // property look-up (both loops are ones the compiler does a vector at a time): counting a
      // byte at a time was most of the publisher's work on streaming output.
      uint8_t high = 0;
      for (int32_t k = 0; k < kBlock; ++k) high |= s[i + k];
      if (high < 0x80) {
        uint32_t shown = 0;
        for (int32_t k = 0; k < kBlock; ++k) shown += shows_ascii(s[i + k]);
        n += shown;
        i = end;
        continue;
      }
    }
    while (i < end) {
      if (s[i] < 0x80) {
        n += shows_ascii(s[i++]);
        continue;
      }
      UChar32 c;
      U8_NEXT(s, i, length, c);
      n += !(c == 0 || is_white_space(c));
    }
  }
  return n;
}

std::string_view trim(std::string_view text) {
  size_t first = text.size();
  size_t last = 0;
  for_each_char(text, [&](UChar32 c, size_t begin, size_t end) {
    if (is_white_space(c)) return;
    if (first == text.size()) first = begin;
    last = end;
  });
  if (first == text.size()) return {};
  return text.substr(first, last - first);
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// One or two ASCII digits directly followed by "." or ")": an entry of an option menu.
bool is_numbered_option(std::string_view line) {
  auto digit = [&](size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
  auto mark = [&](size_t i) { return i < line.size() && (line[i] == '.' || line[i] == ')'); };
  if (!digit(0)) return false;
  if (mark(1)) return true;
  return digit(1) && mark(2);
}

// The text quoted with its control characters escaped, so a log line stays one line.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(ch)));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view agent_state_to_string(AgentState state) {
  switch (state) {
    case AgentState::Idle: return "idle";
    case AgentState::Working: return "working";
    case AgentState::Permission: return "permission";
    case AgentState::Error: return "error";
  }
  return "error";
}

namespace {

// strip_ansi into `out` (emptied first), so that a caller stripping on every chunk reuses one
// buffer.
void strip_ansi_into(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (text[i] != kEsc) {
      const void* esc = std::memchr(text.data() + i, kEsc, n - i);
      size_t stop = esc ? static_cast<size_t>(static_cast<const char*>(esc) - text.data()) : n;
      out.append(text.data() + i, stop - i);
      i = stop;
      continue;
    }
    if (i + 1 >= n) break;  // a lone ESC at the end
    char kind = text[i + 1];
    if (kind == '[') {
      size_t j = i + 2;
      while (j < n && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
      if (j >= n) break;  // unterminated
      char final_char = text[j];
      bool cursor_move = final_char == 'C' || final_char == 'G' || final_char == 'H' || final_char == 'd' ||
                         final_char == 'f';
      // Cursor movements separate words on screen; keep one blank so they stay apart.
      if (cursor_move && (out.empty() || (out.back() != ' ' && out.back() != '\n'))) out += ' ';
      i = j + 1;
    } else if (kind == ']') {
      size_t j = i + 2;
      bool closed = false;
      while (j < n) {
        if (text[j] == '\x07') {
          i = j + 1;
          closed = true;
          break;
        }
        if (text[j] == kEsc) {
          if (j + 1 >= n) break;
          i = j + 1 + char_length(static_cast<unsigned char>(text[j + 1]));
          closed = true;
          break;
        }
        ++j;
      }
      if (!closed) break;
    } else if (kind >= 0x20 && kind <= 0x2f) {
      // Intermediate bytes up to a final one (ESC ( B chooses a character set): all of it goes,
      // or the attribute resets that many programs print would leave a stray letter.
      size_t j = i + 1;
      while (j < n && text[j] >= 0x20 && text[j] <= 0x2f) ++j;
      if (j >= n) break;
      i = j + char_length(static_cast<unsigned char>(text[j]));
    } else {
      i = i + 1 + char_length(static_cast<unsigned char>(kind));
    }
  }
}

// The text as strip_ansi leaves it: the text itself when it holds no ESC (nothing to strip, as in
// bulk output), else stripped into `scratch`.
std::string_view without_escapes(std::string_view text, std::string& scratch) {
  if (std::memchr(text.data(), kEsc, text.size()) == nullptr) return text;
  strip_ansi_into(text, scratch);
  return scratch;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  strip_ansi_into(text, out);
  return out;
}

StateDetector::StateDetector(std::string agent_type, Clock clock)
    : agent_type_(std::move(agent_type)), clock_(std::move(clock)) {
  last_output_at_ = now();
}

bool StateDetector::within_resize_grace(TimePoint at) const {
  return resized_at_ && at - *resized_at_ < kResizeGrace;
}

bool StateDetector::shows_permission_prompt() {
  std::string_view text = without_escapes(recent_output_, scratch_);
  bool yes_no = contains(text, "[Y/n]") || contains(text, "[y/N]");
  bool allow_deny = contains(text, "Allow") && contains(text, "Deny");
  if (agent_type_ == "claude-code") {
    return allow_deny || contains(text, "Do you want to") ||
           (contains(text, "Yes") && contains(text, "No") && contains(text, "proceed")) || yes_no;
  }
  return yes_no || allow_deny;
}

bool StateDetector::shows_prompt_line() const {
  if (agent_type_ != "claude-code" || line_tail_.empty()) return false;
  std::string_view tail = line_tail_;
  // A line break at the very end closes the last line and is not part of it.
  if (!tail.empty() && tail.back() == '\n') {
    tail.remove_suffix(1);
    if (!tail.empty() && tail.back() == '\r') tail.remove_suffix(1);
  }
  size_t newline = tail.rfind('\n');
  std::string_view last = newline == std::string_view::npos ? tail : tail.substr(newline + 1);
  std::string cleaned = strip_ansi(last);
  return trim(cleaned) == ">";
}

std::optional<AgentState> StateDetector::change_to(AgentState next) {
  if (next == state_) return std::nullopt;
  idle_output_chars_ = 0;
  state_ = next;
  return next;
}

std::optional<AgentState> StateDetector::feed(std::string_view chunk) {
  TimePoint at = now();
  uint64_t visible = count_visible(without_escapes(chunk, scratch_));
  if (visible > 0 && !within_resize_grace(at)) {
    last_output_at_ = at;
    if (state_ == AgentState::Idle) {
      if (last_visible_output_at_ && at - *last_visible_output_at_ > kIdleCountWindow) idle_output_chars_ = 0;
      idle_output_chars_ += visible;
    }
    last_visible_output_at_ = at;
  }
  has_output_ = true;
  append_bounded(line_tail_, chunk);
  append_bounded(recent_output_, chunk);

  AgentState next;
  if (shows_permission_prompt()) {
    next = AgentState::Permission;
  } else if (shows_prompt_line()) {
    next = AgentState::Idle;
  } else if (state_ != AgentState::Idle) {
    next = AgentState::Working;
  } else if (within_resize_grace(at) || idle_output_chars_ < kIdleWakeChars) {
    next = AgentState::Idle;
  } else {
    next = AgentState::Working;
  }
  return change_to(next);
}

std::optional<AgentState> StateDetector::check_timeout() {
  if (!has_output_ || state_ != AgentState::Working || now() - last_output_at_ <= kSilence) return std::nullopt;
  std::string stripped = strip_ansi(recent_output_);
  idle_output_chars_ = 0;
  std::string_view text = stripped;
  if (text.size() > 100) {
    logger()->info("[StateDetector] idle timeout ({}), stripped tail: {}", agent_type_, quoted(tail_bytes(text, 600)));
    text = tail_bytes(text, 500);
  }

  // The newest non-empty lines, newest first.
  std::vector<std::string_view> lines;
  size_t end = text.size();
  while (lines.size() < 10) {
    size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) lines.push_back(line);
    if (newline == std::string_view::npos) break;
    end = newline;
  }

  AgentState next = AgentState::Idle;
  if (!lines.empty()) {
    size_t options = 0;
    for (std::string_view line : lines) options += is_numbered_option(line);
    if (lines.front().back() == '?' || options >= 2) next = AgentState::Permission;
  }
  state_ = next;
  return next;
}

std::optional<AgentState> StateDetector::note_input(bool submitted) {
  recent_output_.clear();
  if (state_ == AgentState::Permission || (submitted && state_ == AgentState::Idle)) {
    return change_to(AgentState::Working);
  }
  return std::nullopt;
}

std::optional<AgentState> StateDetector::note_typing() {
  if (state_ == AgentState::Idle) return change_to(AgentState::Working);
  return std::nullopt;
}

void StateDetector::note_resize() { resized_at_ = now(); }

}  // namespace vornelith::pty
