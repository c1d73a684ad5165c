#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

// Validity and lossy decoding only: this file builds without ICU (see utf8_case.cpp), so small
// programs such as the git shim can use it alone.

namespace vornelith::utf8 {

namespace {

// Length of the valid sequence starting at i, or 0 when invalid (then one byte is replaced,
// following the "maximal subpart" practice: a truncated sequence counts as one error).
size_t valid_len(std::string_view s, size_t i, size_t& invalid_len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  invalid_len = 1;
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) {
      invalid_len = k;
      return 0;
    }
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      invalid_len = k;
      return 0;
    }
  }
  return n;
}

}  // namespace

Char char_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  size_t bad;
  size_t n = valid_len(s, i, bad);
  if (n == 0) return {U'\uFFFD', bad};
  char32_t cp = n == 1 ? b(i) : n == 2 ? (b(i) & 0x1F) : n == 3 ? (b(i) & 0x0F) : (b(i) & 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return {cp, n};
}

size_t char_count(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    if (static_cast<unsigned char>(s[i]) < 0x80) ++i;
    else i += char_at(s, i).length;
  }
  return count;
}

bool is_valid(std::string_view s) {
  size_t i = 0, bad;
  while (i < s.size()) {
    // Eight ASCII bytes at a time: nearly all of a terminal's output and of source text.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = valid_len(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid(std::string_view s) {
  if (is_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0, bad;
  while (i < s.size()) {
    size_t n = valid_len(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace vornelith::utf8
