#include "semantic_diff/text_lines.hpp"

#include "common/utf8.hpp"

namespace vornelith::semantic_diff {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

Indentation leading_white_space(std::string_view text) {
  Indentation out;
  while (out.bytes < text.size()) {
    utf8::Char c = utf8::char_at(text, out.bytes);
    if (!is_white_space(c.code_point)) break;
    out.bytes += c.length;
    ++out.chars;
  }
  return out;
}

std::string_view trim_leading_white_space(std::string_view text) {
  return text.substr(leading_white_space(text).bytes);
}

std::string_view trim_white_space(std::string_view text) {
  size_t start = leading_white_space(text).bytes;
  // The end found from the back while the bytes there are ASCII, each a character of its own (no
  // invalid sequence takes one in); past a byte of a longer character, read from the start.
  size_t end = text.size();
  auto ascii_space = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  while (end > start && ascii_space(text[end - 1])) --end;
  if (end == start || static_cast<unsigned char>(text[end - 1]) < 0x80) return text.substr(start, end - start);
  end = start;  // just after the last character that is not white space
  for (size_t i = start; i < text.size();) {
    utf8::Char c = utf8::char_at(text, i);
    i += c.length;
    if (!is_white_space(c.code_point)) end = i;
  }
  return text.substr(start, end - start);
}

std::vector<uint32_t> compute_line_byte_offsets(std::string_view text) {
  std::vector<uint32_t> offsets{0};
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') offsets.push_back(clamp_u32(i + 1));
  return offsets;
}

std::vector<std::string_view> split_content_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::vector<std::string_view> split_lines_keeping_lf(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::vector<std::string_view> split_lines_keeping_terminators(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    else if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') end += 2;
    else end += 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

}  // namespace vornelith::semantic_diff
