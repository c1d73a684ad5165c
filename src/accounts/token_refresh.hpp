#pragma once
// Fresh tokens for provider accounts: an OAuth access token renewed through the account-linking
// service when it is about to run out, and a Taiga account kept signed in. Refreshes of one
// account are single-flight: a second caller waits for the first and reads the row it stored, so
// a rotating refresh token is spent once.
//
// The rule of where an account's token may go lives here too: only over https, to the account's
// own host or an API address its client derives from it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "state/app_state.hpp"

namespace vornelith::accounts::account_tokens {

// True when the token (a JWT with an integer "exp") runs out within 60 s of `now`; for any other
// token, when more than 3300 s have passed since `updated_at` (RFC 3339; unreadable: never).
bool oauth_token_needs_refresh(std::string_view token, std::string_view updated_at,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The account's access token, renewed first when due (stored, cooldowns cleared and
// "forge:tokens_changed" emitted when `app` is given). Forge errors: "Account not found: {id}",
// "OAuth token refresh request failed: {chain}", "OAuth token refresh failed for {type}
// ({status}): {body}. You may need to reconnect your account in Settings.", "Failed to parse
// refresh response: {why}", "Refresh response missing access_token". A failed refresh reports the
// account for reconnecting (with `app`) and leaves the row as it was.
std::string ensure_fresh_oauth_token(const db::Database& db, state::AppState* app, const std::string& account_id);

// The answers of the linking service's refresh and of Taiga's refresh, as read: the new token and
// the rotated refresh token when one came. Forge errors "Failed to parse refresh response: ...",
// "Refresh response missing access_token", "Failed to parse Taiga refresh response: ...",
// "Taiga refresh response missing auth_token".
struct RefreshedTokens {
  std::string token;
  std::optional<std::string> refresh;
};
RefreshedTokens parse_oauth_refresh_answer(std::string_view body);
RefreshedTokens parse_taiga_refresh_answer(std::string_view body);

// A Taiga account's token: refreshed when it has a refresh token, else (or when that fails) a new
// sign-in with its user name and password, else the stored token.
std::string ensure_fresh_taiga_token(const db::Database& db, state::AppState* app, const std::string& account_id);

// How long a linking flow started from the interface waits for its "connect" link.
inline constexpr std::chrono::minutes kConnectFlowLifetime{10};
// Records that the interface opened the account-linking page for `provider`; the next "connect"
// link for that provider within the lifetime may store its token.
void record_connect_flow(state::AppState& app, std::string_view provider);
// The "open_oauth_connect" command: the provider word lower-cased ("github", "gitlab",
// "bitbucket", "jira", "linear", "trello"; anything else is invalid_operation "OAuth is not
// supported for '{}'. Use manual token entry in Settings."), the flow recorded and the linking
// page "/connect/{provider}" opened in the browser (internal "Failed to open browser: {}").
void open_oauth_connect(state::AppState& app, const std::string& forge_type);

}  // namespace vornelith::accounts::account_tokens
