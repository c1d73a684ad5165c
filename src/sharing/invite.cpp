#include "sharing/invite.hpp"

#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "common/hash.hpp"

namespace vornelith::sharing {

namespace {

// Random words from the system's secure source, taken in blocks.
uint32_t secure_word() {
  std::string bytes = random_bytes(4);
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[2])) << 8 | static_cast<uint8_t>(bytes[3]);
}

bool in_alphabet(char c) { return kInviteAlphabet.find(c) != std::string_view::npos; }

}  // namespace

std::string generate_invite_code() {
  std::string code;
  code.reserve(9);
  for (int i = 0; i < 8; ++i) {
    if (i == 4) code.push_back('-');
    code.push_back(kInviteAlphabet[secure_word() >> 27]);
  }
  return code;
}

bool is_invite_code(std::string_view code) {
  if (code.size() != 9 || code[4] != '-') return false;
  for (size_t i = 0; i < 9; ++i)
    if (i != 4 && !in_alphabet(code[i])) return false;
  return true;
}

std::string generate_invite_token() { return random_bytes(32); }

std::string token_hash(std::string_view token) { return sha256_hex(token); }

std::string decode_invite_token(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) throw std::runtime_error(fmt::format("Invalid invite token hex: Invalid character at position {}", i));
  }
  if (text.size() % 2 != 0) throw std::runtime_error("Invalid invite token hex: Odd number of digits");
  auto bytes = hex_decode(text);
  if (!bytes) throw std::runtime_error("Invalid invite token hex: Invalid string length");
  if (bytes->size() != 32) throw std::runtime_error("Invite token must be 32 bytes");
  return *bytes;
}

}  // namespace vornelith::sharing
