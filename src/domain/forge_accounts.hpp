#pragma once
// The git credentials of a stored provider account, as the paths by which repositories enter the
// system (clone, import, creation) build them.

#include <optional>
#include <string>

#include "db/account_tokens.hpp"
#include "environment/git_cli.hpp"
#include "state/app_state.hpp"

namespace vornelith::domain::forge_accounts {

// An OAuth account: its refresh token is present and not blank.
bool is_oauth_account(const db::ForgeTokenRow& account);

// The account's usable access token. Token refresh through the account-linking service has not
// landed: until it does, the stored token is the current one.
std::string ensure_fresh_oauth_token(state::AppState& app, const db::ForgeTokenRow& account);

// Token, Bitbucket-OAuth flag (a "bitbucket" OAuth account) and the account's host: the token is
// offered only to https URLs on that host.
environment::GitRemoteAuth git_remote_auth(const db::ForgeTokenRow& account, std::string token);

// The account `token_id`, read under the database slot's read lock; nullopt when there is none.
// "Database not initialized" without a database; read failures pass through.
std::optional<db::ForgeTokenRow> read_account(state::AppState& app, const std::string& token_id);

}  // namespace vornelith::domain::forge_accounts
