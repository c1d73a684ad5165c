#include "forge/texts.hpp"

#include <vector>

#include <fmt/format.h>

#include "common/codec.hpp"

namespace vornelith::forge {

namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view status_word(uint16_t status) {
  switch (status) {
    case 401:
      return "authentication failed";
    case 403:
      return "access denied";
    case 404:
      return "not found";
    case 429:
      return "rate limit exceeded";
    default:
      return status >= 500 && status <= 599 ? "service temporarily unavailable" : "request failed";
  }
}

const std::string* text_member(const codec::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<std::string> json_message(std::string_view body) {
  codec::Json value = codec::Json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  if (const auto* m = text_member(value, "message")) return *m;
  if (const auto* e = text_member(value, "error")) return *e;
  if (auto it = value.find("error"); it != value.end() && it->is_object()) {
    if (const auto* m = text_member(*it, "message")) return *m;
  }
  return std::nullopt;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

Error provider_api_error(std::string_view provider, uint16_t status, std::string_view body) {
  const std::string_view trimmed = trim(body);
  std::string message;
  if (trimmed.empty() || trimmed.front() == '<') {
    message = status_word(status);
  } else if (auto m = json_message(trimmed)) {
    message = std::move(*m);
  } else if (trimmed.size() <= 200) {
    message = trimmed;
  } else {
    size_t cut = 200;
    while (cut < trimmed.size() && is_continuation(trimmed[cut])) ++cut;
    message = std::string(trimmed.substr(0, cut)) + "\u2026";
  }
  std::string text = fmt::format("{} error: {} ({})", provider, message, status);
  return status == 401 || status == 403 ? Error::provider_auth(std::move(text)) : Error::forge(std::move(text));
}

std::string truncate_log(std::string_view log, size_t max_lines) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    std::string_view line = log.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (lines.size() <= max_lines) return std::string(log);
  std::string out = fmt::format("[... truncated, showing last {} of {} lines ...]\n", max_lines, lines.size());
  for (size_t i = lines.size() - max_lines; i < lines.size(); ++i) {
    if (i != lines.size() - max_lines) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace vornelith::forge
