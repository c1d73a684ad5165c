#include "common/session_ids.hpp"

#include "common/hash.hpp"
#include "common/ids.hpp"

namespace vornelith {

bool is_short_sid(std::string_view text) {
  if (text.size() != 13) return false;
  for (char c : text)
    if (kCrockfordAlphabet.find(c) == std::string_view::npos) return false;
  return true;
}

std::string encode_crockford13(uint64_t value) {
  std::string out(13, '0');
  out[0] = kCrockfordAlphabet[(value >> 60) & 0xF];
  for (int i = 1; i < 13; ++i) out[static_cast<size_t>(i)] = kCrockfordAlphabet[(value >> (60 - 5 * i)) & 0x1F];
  return out;
}

namespace {

std::optional<uint64_t> parse_hex_prefix(std::string_view digits) {
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace

std::string short_sid_from_uuid(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != '-') compact += c;
  std::optional<uint64_t> value;
  if (!compact.empty()) value = parse_hex_prefix(std::string_view(compact).substr(0, 16));
  if (!value) {
    auto d = sha256(text);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | d[static_cast<size_t>(i)];
    value = v;
  }
  return encode_crockford13(*value);
}

std::string new_short_sid() {
  std::string b = random_bytes(8);
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return encode_crockford13(v);
}

std::string short_sid_for_session_id(std::string_view id) {
  return is_short_sid(id) ? std::string(id) : short_sid_from_uuid(id);
}

std::optional<std::string> deterministic_cli_session_uuid(std::string_view agent_type, std::string_view key) {
  std::string_view seed;
  if (agent_type == "codex") seed = "vornelith-codex-cli-session";
  else if (agent_type == "claude-code") seed = "vornelith-claude-cli-session";
  else return std::nullopt;
  auto d = sha256(std::string(seed) + ":" + std::string(key));
  UuidBytes b;
  for (size_t i = 0; i < 16; ++i) b[i] = d[i];
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return format_uuid(b);
}

}  // namespace vornelith
