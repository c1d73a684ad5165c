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

namespace vornelith::accounts::account_tokens {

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

}  // namespace vornelith::accounts::account_tokens

namespace vornelith::accounts::git_provider {

// The forge of the folder's "origin" remote (its forge_origin_url, the accounts of the slot's
// database known); none when the folder is no repository, has no origin, or its URL names no known
// forge. Never fails.
std::optional<forge::ForgeInfo> detect_forge_from_repo_path(const std::filesystem::path& path,
                                                            const state::DatabaseSlot* accounts = nullptr);

}  // namespace vornelith::accounts::git_provider

namespace vornelith::accounts::account_tokens {

// The view of one account the interface gets: the token masked, no other credential.
struct ForgeTokenInfo {
  std::string id;
  std::string hostname;
  std::string forge_type;
  std::string token_masked;
  std::optional<std::string> label;
  std::optional<std::string> username;
  std::optional<std::string> storage_provider_id;
  bool is_oauth = false;
  static constexpr auto fields() {
    using codec::field;
    using R = ForgeTokenInfo;
    return codec::field_list(field("id", &R::id), field("hostname", &R::hostname), field("forge_type", &R::forge_type),
                           field("token_masked", &R::token_masked), field("label", &R::label),
                           field("username", &R::username), field("storage_provider_id", &R::storage_provider_id),
                           field("is_oauth", &R::is_oauth));
  }
};
ForgeTokenInfo forge_token_info(const db::ForgeTokenRow& row);

// Leading "https://" (then "http://"), as often as they repeat, and trailing "/" removed; the
// scheme words match exactly, nothing else changes.
std::string normalize_account_host(std::string_view host);

// The account commands. Every success clears all authentication cooldowns and emits
// "forge:tokens_changed"; a failure changes, emits and clears nothing. A Taiga account's given
// token is its password: it is exchanged for Taiga's tokens and kept for signing in again.
void save_forge_token_for_state(state::AppState& app, const std::string& hostname, const std::string& forge_type,
                                const std::string& token, const std::optional<std::string>& label,
                                const std::optional<std::string>& username);
std::vector<ForgeTokenInfo> list_forge_tokens_for_state(state::AppState& app);
void update_forge_token_for_state(state::AppState& app, const std::string& id, const std::optional<std::string>& token,
                                  const std::optional<std::string>& label, const std::optional<std::string>& username);
void delete_forge_token_for_state(state::AppState& app, const std::string& id);
// Moves both roles of every project from the old account to the new one (same type and host),
// copies the old label and storage provider over, and removes the old account.
void replace_forge_token_for_state(state::AppState& app, const std::string& old_id, const std::string& new_id);

// A typed token checked at its provider before it is stored: "ok", or Bitbucket's user name.
std::string verify_forge_token(const std::string& forge_type, const std::string& token,
                               const std::optional<std::string>& username);

struct ForgeTokenCapabilities {
  std::optional<bool> can_create_repos;
  std::vector<std::string> scopes;
  bool operator==(const ForgeTokenCapabilities&) const = default;
  static constexpr auto fields() {
    using codec::field;
    using R = ForgeTokenCapabilities;
    return codec::field_list(field("can_create_repos", &R::can_create_repos), field("scopes", &R::scopes));
  }
};
ForgeTokenCapabilities check_forge_token_scopes_for_state(state::AppState& app, const std::string& token_id);

// The readings of provider answers these commands decode themselves (also the fuzz targets').
// A scope header as GitHub sends it (none, or a byte outside tab and visible ASCII: undecided).
ForgeTokenCapabilities github_scopes_from_header(const std::optional<std::string>& header);
ForgeTokenCapabilities bitbucket_scopes_from_header(const std::optional<std::string>& header);
// GitLab's token information: its "scopes"; forge "Failed to parse GitLab token info: ..." else.
ForgeTokenCapabilities gitlab_scopes_from_token_info(std::string_view body);
// Bitbucket's user answer: its "username"; forge "Failed to parse Bitbucket user response: ...".
std::string bitbucket_username_from_user(std::string_view body);
// Bitbucket's projects page; forge "Failed to parse Bitbucket projects: ...".
std::vector<forge::ForgeProject> bitbucket_projects_from_page(std::string_view body);
// Taiga's users/me answer: its integer "id"; forge "Taiga users/me parse failed: ..." for text that
// is no JSON, "Could not read user ID from Taiga" without one.
int64_t taiga_user_id_from_me(std::string_view body);

struct TaigaProject {
  std::string id;  // Taiga's numeric id in decimal
  std::string name;
  bool operator==(const TaigaProject&) const = default;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("id", &TaigaProject::id), field("name", &TaigaProject::name));
  }
};
// Taiga's projects answer; elements without an integer "id" and a text "name" are left out.
// Forge "Taiga projects parse failed: ..." for anything but a JSON array.
std::vector<TaigaProject> taiga_projects_from_list(std::string_view body);

// The account listings. Repositories: one page (`page` none means 1, passed on as given).
std::vector<forge::ForgeRepo> list_forge_repos_for_state(state::AppState& app, const std::string& token_id,
                                                         std::optional<uint32_t> page,
                                                         const std::optional<std::string>& search,
                                                         const std::optional<std::string>& workspace,
                                                         std::optional<bool> workspace_is_personal);
std::vector<forge::ForgeWorkspace> list_forge_workspaces_for_state(state::AppState& app, const std::string& token_id);
// A Bitbucket workspace's projects (the first 100); none for GitHub and GitLab, without a request.
std::vector<forge::ForgeProject> list_forge_projects_for_state(state::AppState& app, const std::string& token_id,
                                                               const std::string& workspace);
std::vector<TaigaProject> list_taiga_projects(state::AppState& app, const std::string& token_id);

// The user name the project's forge account acts under; none when the project has no account.
// Remembered per account (the one the resolved client was built with) for the program's life.
std::optional<std::string> forge_username_for_state(state::AppState& app, const std::string& project_id);

}  // namespace vornelith::accounts::account_tokens
