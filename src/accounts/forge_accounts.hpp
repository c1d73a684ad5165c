#pragma once
// The git credentials of a stored provider account, as the paths by which repositories enter the
// system (clone, import, creation) build them.

#include <optional>
#include <string>
#include <string_view>

#include "db/account_tokens.hpp"
#include "environment/git_cli.hpp"
#include "state/app_state.hpp"

namespace vornelith::accounts::forge_accounts {

// An OAuth account: its refresh token is present and not blank.
bool is_oauth_account(const db::ForgeTokenRow& account);

// The account's usable access token: an OAuth account's is renewed first when it is due
// (account_tokens::ensure_fresh_oauth_token, with the state's events).
std::string ensure_fresh_oauth_token(state::AppState& app, const db::ForgeTokenRow& account);

// Host names (and site names) compared as accounts compare them: ASCII letter case aside.
bool same_host(std::string_view a, std::string_view b);
// A current Taiga token for the account (account_tokens::ensure_fresh_taiga_token).
std::string ensure_fresh_taiga_token(state::AppState& app, const db::ForgeTokenRow& account);
// The Atlassian cloud id of the account's Jira site (`hostname` as stored: scheme, case and
// trailing slashes do not matter), from the accessible-resources list of Atlassian's API host,
// asked once with the access token. Throws forge Errors: "Failed to fetch Atlassian accessible
// resources: {cause}", "Atlassian accessible-resources returned {status} -- token may be expired:
// {body}", "Failed to parse accessible-resources: {why}", "No Atlassian site found matching
// '{site}'. Available: {urls}". The token shows in none of them.
std::string fetch_atlassian_cloud_id(const std::string& access_token, const std::string& hostname);
// The walk of that lookup over an accessible-resources answer as received: the cloud id, or the
// forge Errors "Failed to parse accessible-resources: {why}" and "No Atlassian site found ...".
std::string atlassian_cloud_id_in(std::string_view body, std::string_view hostname);
// Token, Bitbucket-OAuth flag (a "bitbucket" OAuth account) and the account's host: the token is
// offered only to https URLs on that host.
environment::GitRemoteAuth git_remote_auth(const db::ForgeTokenRow& account, std::string token);

// The account `token_id`, read under the database slot's read lock; nullopt when there is none.
// "Database not initialized" without a database; read failures pass through.
std::optional<db::ForgeTokenRow> read_account(state::AppState& app, const std::string& token_id);

// The git credentials of the account bound to a project (its `forge_token_id`): none for a
// project without one or whose account is gone; throws "Database not initialized" without a
// database and the project lookup's errors. Start-up installs it as `AppState::project_git_auth`;
// it holds the slot weakly, as the state holds the lookup.
environment::ProjectGitAuthLookup project_git_auth_lookup(std::weak_ptr<state::DatabaseSlot> database);

}  // namespace vornelith::accounts::forge_accounts
