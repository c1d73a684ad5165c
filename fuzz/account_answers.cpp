// The answers that keep provider accounts signed in (the first byte picks one): the linking
// service's refresh, Taiga's refresh, and any text as a token whose expiry decides a refresh.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "accounts/token_refresh.hpp"

using namespace vornelith;
using namespace vornelith::accounts::account_tokens;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    switch (data[0] % 3) {
      case 0: (void)parse_oauth_refresh_answer(text); break;
      case 1: (void)parse_taiga_refresh_answer(text); break;
      default: (void)oauth_token_needs_refresh(text, "2026-01-01T00:00:00+00:00"); break;
    }
  } catch (const Error& e) {
    if (e.code() != Error::Code::Forge) __builtin_trap();
  }
  return 0;
}
