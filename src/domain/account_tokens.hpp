#pragma once
// Provider accounts as the interface and the account-level calls see them: the masked token, the
// Taiga sign-in, the credentials of one account ready for a listing or a scope check, and the
// forge of a local folder. Credentials leave here only towards their provider.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "forge/types.hpp"
#include "state/app_state.hpp"

namespace vornelith::domain::account_tokens {

// Counted in bytes: up to 8 bytes become as many "*"; a longer token keeps its first and last 4
// bytes around min(length - 8, 8) "*". When either cut would fall inside a UTF-8 character, every
// byte becomes "*" instead: half a character is no display text, and it would leak part of it.
std::string mask_token(std::string_view token);

struct TaigaAuthTokens {
  std::string auth_token;
  std::optional<std::string> refresh;
};

// One sign-in at "https://{host}/api/v1/auth" with the user name and password, sent once.
// Forge errors: "Taiga auth request failed: {chain}", "Taiga authentication failed ({status}):
// {body}", "Failed to parse Taiga auth response: {why}", "Taiga auth response missing auth_token";
// none of them shows the password.
TaigaAuthTokens taiga_auth_exchange(std::string_view host, std::string_view username, std::string_view password);

// One account's credentials for an account-level call.
struct AccountTokenAuth {
  std::string hostname;
  std::string forge_type;  // as stored ("github")
  std::string token;       // made fresh first for an OAuth account
  // An OAuth account signs in with its token alone: no user name goes with it.
  std::optional<std::string> username;
  bool is_oauth = false;
};

// The account `token_id` of `db` (the caller holds the database slot's read guard). No row: forge
// "Account not found: {id}"; the OAuth refresh's failure passes through.
AccountTokenAuth resolve_account_token_auth(state::AppState& app, const db::Database& db, const std::string& token_id);

}  // namespace vornelith::domain::account_tokens

namespace vornelith::domain::git_provider {

// The forge of the folder's "origin" remote; none when the folder is no repository, has no
// origin, or its URL names no known forge. Never fails.
std::optional<forge::ForgeInfo> detect_forge_from_repo_path(const std::filesystem::path& path);

}  // namespace vornelith::domain::git_provider
