#include "wiki/wiki_client.hpp"

#include <fmt/format.h>

#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "accounts/forge_accounts.hpp"
#include "accounts/forge_clients.hpp"
#include "environment/git_service.hpp"
#include "forge/detect.hpp"
#include "project_config/loading.hpp"

namespace vornelith::wiki {

namespace {

db::Project read_project(state::AppState& app, const std::string& project_id) {
  return db::get_project(app.database(), project_id);
}

WikiClient resolve_forge_wiki(state::AppState& app, const db::Project& project) {
  std::optional<std::string> url;
  try {
    url = accounts::git_provider::forge_origin_url(environment::GitService::open(project.path), *app.database_slot);
  } catch (const Error& e) {
    throw Error::git(fmt::format("Failed to open repo: {}", e.display()));
  }
  if (!url) throw Error::forge("No hosting provider detected for this project.");
  const std::optional<forge::ForgeInfo> info = forge::detect::detect_forge_from_url(*url);
  if (!info) throw Error::forge("No hosting provider detected for this project.");
  const std::optional<db::ForgeTokenRow> account =
      accounts::git_provider::account_for_remote(app.database(), project.forge_token_id, info->hostname);
  if (!account) throw Error::forge(fmt::format("No account saved for {}. Add one in Settings > Accounts.", info->hostname));
  const bool oauth = accounts::forge_accounts::is_oauth_account(*account);
  // A refreshed token for an OAuth account: the stored one may have run out.
  const std::string token = oauth ? accounts::forge_accounts::ensure_fresh_oauth_token(app, *account) : account->token;
  if (info->forge_type == forge::ForgeType::GitLab)
    return WikiClient(GitLabWiki(info->hostname, info->owner, info->repo, token, oauth));
  const bool bitbucket_oauth = info->forge_type == forge::ForgeType::Bitbucket && oauth;
  return WikiClient(GitWiki(info->hostname, info->owner, info->repo, WikiAuth{token, bitbucket_oauth}, info->forge_type));
}

project_config::ProjectConfig config_of(const db::Project& project) {
  return project_config::load_project_config(project.path).value_or(project_config::ProjectConfig{});
}

db::ForgeTokenRow tracker_account(state::AppState& app, const db::Project& project) {
  if (!project.issue_tracker_token_id)
    throw Error::invalid_operation("No issue tracker account configured. Set one in Project Properties.");
  std::optional<db::ForgeTokenRow> account = db::get_forge_token(app.database(), *project.issue_tracker_token_id);
  if (!account) throw Error::not_found("Issue tracker account not found");
  return std::move(*account);
}

WikiClient resolve_confluence_wiki(state::AppState& app, const db::Project& project) {
  const project_config::ProjectConfig config = config_of(project);
  if (!config.issue_tracker || config.issue_tracker->type != "jira")
    throw Error::invalid_operation("Confluence requires a Jira issue tracker configuration.");
  if (!config.issue_tracker->confluence_space_key)
    throw Error::invalid_operation("No Confluence space key configured. Set confluence_space_key in project config.");
  const std::string space = *config.issue_tracker->confluence_space_key;
  const db::ForgeTokenRow account = tracker_account(app, project);
  if (!accounts::forge_accounts::is_oauth_account(account))
    return WikiClient(ConfluenceWiki::create(account.hostname, account.username.value_or(""), account.token, space));
  const std::string token = accounts::forge_accounts::ensure_fresh_oauth_token(app, account);
  const std::string cloud_id = accounts::forge_accounts::fetch_atlassian_cloud_id(token, account.hostname);
  return WikiClient(ConfluenceWiki::create_oauth(token, space, cloud_id, account.hostname));
}

WikiClient resolve_taiga_wiki(state::AppState& app, const db::Project& project) {
  const project_config::ProjectConfig config = config_of(project);
  if (!config.issue_tracker || config.issue_tracker->type != "taiga")
    throw Error::invalid_operation("Taiga wiki requires a Taiga issue tracker configuration.");
  if (!config.issue_tracker->taiga_project_id) throw Error::invalid_operation("Taiga project ID not configured.");
  const std::string project_id = *config.issue_tracker->taiga_project_id;
  const db::ForgeTokenRow account = tracker_account(app, project);
  const std::string token = accounts::forge_accounts::ensure_fresh_taiga_token(app, account);
  return WikiClient(TaigaWiki(account.hostname, token, project_id));
}

}  // namespace

std::vector<WikiSearchResult> WikiClient::search(std::string_view query) const {
  return std::visit([&](const auto& c) { return c.search(query); }, client_);
}

WikiPage WikiClient::read_page(std::string_view page) const {
  return std::visit([&](const auto& c) { return c.read_page(page); }, client_);
}

WikiClient resolve_wiki_client(state::AppState& app, const std::string& project_id, std::string_view source) {
  const db::Project project = read_project(app, project_id);
  if (source.empty() || source == "git") return resolve_forge_wiki(app, project);
  if (source == "taiga") return resolve_taiga_wiki(app, project);
  if (source == "confluence") return resolve_confluence_wiki(app, project);
  throw Error::invalid_operation(fmt::format("Unknown wiki source: '{}'. Use 'git', 'confluence', or 'taiga'.", source));
}

}  // namespace vornelith::wiki
