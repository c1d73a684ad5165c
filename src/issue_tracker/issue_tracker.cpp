/*
 * Turns a project id into a tracker configuration and then into a ready client. The project's row
 * leads to its file, whose tracker type decides the route: GitHub and GitLab take host, owner and
 * repository from the origin remote and an account of that host, while the other trackers take a
 * key from the file and the account chosen in the project. A failed check throws, so no partly
 * filled configuration is returned. The database lock covers the resolution but not the building
 * of the client.
 */
#include "issue_tracker/issue_tracker.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "common/error.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "accounts/forge_accounts.hpp"
#include "accounts/forge_clients.hpp"
#include "environment/git_service.hpp"
#include "project_config/loading.hpp"
#include "state/database_slot.hpp"

namespace vornelith::issue_tracker {

namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  // The size test comes first: a shorter text cannot match, and the piece cut off then has exactly
  // the prefix's length.
  return text.size() >= prefix.size() && accounts::forge_accounts::same_host(text.substr(0, prefix.size()), prefix);
}

std::string cause_text(const std::exception& e) {
  // The pointer form of the cast gives null for a foreign exception instead of throwing, which
  // leads to what() below.
  if (auto* error = dynamic_cast<const Error*>(&e)) return error->message();
  return e.what();
}

ForgeRemote origin_remote(const db::Database& db, const std::string& path) {
  // Held in an optional so that only the opening sits inside the try: errors from reading the
  // remote keep their own kind and text.
  std::optional<environment::GitService> git;
  try {
    git.emplace(environment::GitService::open(path));
  } catch (const std::exception& e) {
    throw Error::git("Failed to open repo: " + cause_text(e));
  }
  auto url = accounts::git_provider::forge_origin_url(*git, &db);
  if (!url) throw Error::forge("No origin remote found");
  auto remote = detect_forge_from_url(*url);
  if (!remote) throw Error::forge("Cannot detect the Git provider from the remote URL");
  return *remote;
}

// The forge account of a GitHub or GitLab tracker: the project's own when it is an account of the
// origin's host (a token is never offered to another host), else the first stored for that host.
db::ForgeTokenRow forge_account(const db::Database& db, const db::Project& project, const std::string& host) {
  if (project.forge_token_id) {
    auto account = db::get_forge_token(db, *project.forge_token_id);
    if (account && accounts::forge_accounts::same_host(account->hostname, host)) return *account;
  }
  // Reached when the project names no account, when the named one no longer has a row, or when it
  // belongs to another host.
  auto accounts = db::get_forge_tokens_for_hostname(db, host);
  if (accounts.empty()) throw Error::forge(fmt::format("No account saved for {}. Add one in Settings > Accounts.", host));
  return accounts.front();
}

// Returns a reference into the caller's optional, so the loaded project document must outlive the
// result. Only absence is refused; an empty string passes.
const std::string& required_key(const std::optional<std::string>& value, std::string_view message) {
  if (!value) throw Error::invalid_operation(std::string(message));
  return *value;
}

// Expects the caller to hold the database slot's lock. The order of the checks decides which error
// a project with several gaps reports.
issues::ProviderConfig resolve_locked(state::AppState& app, const db::Database& db, const std::string& project_id) {
  db::Project project = db::get_project(db, project_id);
  auto document = project_config::load_project_config(project.path);
  if (!document || !document->issue_tracker)
    throw Error::invalid_operation("No issue tracker configured for this project");
  const auto& settings = *document->issue_tracker;
  issues::IssueTrackerType type = issues::parse_issue_tracker_type(settings.type);

  if (type == issues::IssueTrackerType::Github || type == issues::IssueTrackerType::Gitlab) {
    ForgeRemote remote = origin_remote(db, project.path);
    db::ForgeTokenRow account = forge_account(db, project, remote.host);
    if (type == issues::IssueTrackerType::Github)
      return issues::GitHubIssuesConfig{remote.host, remote.owner, remote.repo, account.token};
    return issues::GitLabIssuesConfig{remote.host,
                                      remote.owner,
                                      remote.repo,
                                      account.token,
                                      settings.use_board_statuses,
                                      accounts::forge_accounts::is_oauth_account(account)};
  }

  // No fallback by host here, unlike forge_account: without a chosen account there is no remote
  // that could tell which one is meant.
  if (!project.issue_tracker_token_id)
    throw Error::invalid_operation("No issue tracker account configured. Set one in Project Properties.");
  auto account = db::get_forge_token(db, *project.issue_tracker_token_id);
  if (!account) throw Error::not_found("Issue tracker account not found");

  switch (type) {
    case issues::IssueTrackerType::Jira: {
      // Checked before any credential work, so a missing key is reported without a token refresh
      // or look-up.
      const auto& key = required_key(settings.jira_project_key, "Jira project key not configured");
      if (!accounts::forge_accounts::is_oauth_account(*account)) {
        issues::JiraIssuesConfig config;
        config.site = account->hostname;
        config.email = account->username.value_or("");
        config.token = account->token;
        config.project_key = key;
        return config;
      }
      issues::JiraIssuesConfig config;
      config.oauth = true;
      // The refresh must precede the cloud id look-up below, which is made with this very token.
      config.token = accounts::forge_accounts::ensure_fresh_oauth_token(app, *account);
      config.site = account->hostname;
      config.project_key = key;
      config.cloud_id = accounts::forge_accounts::fetch_atlassian_cloud_id(config.token, account->hostname);
      return config;
    }
    case issues::IssueTrackerType::Linear: {
      const auto& key = required_key(settings.linear_team_key, "Linear team key not configured");
      return issues::LinearIssuesConfig{account->token, key};
    }
    case issues::IssueTrackerType::Trello: {
      const auto& board = required_key(settings.trello_board_id, "Trello board ID not configured");
      return issues::TrelloIssuesConfig{account->username.value_or(""), account->token, board};
    }
    case issues::IssueTrackerType::Taiga: {
      const auto& id = required_key(settings.taiga_project_id, "Taiga project ID not configured");
      std::string token = accounts::forge_accounts::ensure_fresh_taiga_token(app, *account);
      return issues::TaigaIssuesConfig{account->hostname, std::move(token), id};
    }
    // GitHub and GitLab have returned above, so only a type without a case of its own gets past
    // the switch to the throw.
    default:
      break;
  }
  throw Error::internal("Unhandled issue tracker type");
}

}  // namespace

// Cuts the URL into authority and path, then cleans each. The order of the path steps matters:
// "/group/sub/app.git/?x" loses the query, then the outer slashes, then ".git", and the last slash
// splits it into owner "group/sub" and repository "app".
std::optional<ForgeRemote> detect_forge_from_url(std::string_view url) {
  std::string_view rest = url;
  bool web = false;
  bool scheme = false;
  for (std::string_view prefix : {"https://", "http://", "ssh://", "git://", "git+ssh://", "ssh+git://"}) {
    if (starts_with_ci(rest, prefix)) {
      web = prefix.rfind("http", 0) == 0;
      rest.remove_prefix(prefix.size());
      scheme = true;
      break;
    }
  }
  std::string_view authority;
  std::string_view path;
  if (scheme) {
    size_t slash = rest.find('/');
    // Without a slash after the authority there is no path, hence no owner or repository.
    if (slash == std::string_view::npos) return std::nullopt;
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  } else {
    // scp-like: [user@]host:path, with no "/" before the colon.
    size_t colon = rest.find(':');
    // A slash before the colon means the colon belongs to a path, as in "./dir:name", not to a
    // host.
    if (colon == std::string_view::npos || rest.substr(0, colon).find('/') != std::string_view::npos)
      return std::nullopt;
    authority = rest.substr(0, colon);
    path = rest.substr(colon + 1);
  }
  // Searches from the right, so user information that itself contains "@" is dropped whole.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host(authority);
  if (!web) host = host.substr(0, host.find(':'));  // an ssh port is not the web host's
  if (host.empty()) return std::nullopt;

  if (size_t end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.size() >= 4 && path.substr(path.size() - 4) == ".git") path.remove_suffix(4);
  size_t last = path.rfind('/');
  // Both parts must be non-empty: "app" has no slash, and "group/.git" has become "group/" by now,
  // so neither gives a remote.
  if (last == std::string_view::npos || last == 0 || last + 1 == path.size()) return std::nullopt;
  return ForgeRemote{std::move(host), std::string(path.substr(0, last)), std::string(path.substr(last + 1))};
}

issues::ProviderConfig resolve_provider_config(state::AppState& app, const std::string& project_id) {
  // Shared, so other readers go on while a writer waits for the whole resolution. The calling
  // thread must not hold this mutex already.
  std::shared_lock lock(app.database_slot->mutex);
  if (!app.database_slot->database) throw Error::internal("Database not initialized");
  db::Database db = *app.database_slot->database;
  return resolve_locked(app, db, project_id);
}

issues::ResolvedIssueTracker resolve_issue_tracker(state::AppState& app, const std::string& project_id) {
  issues::ProviderConfig config = resolve_provider_config(app, project_id);
  // The provider and the type are both read from the configuration before it is moved into the
  // client.
  auto provider = issues::build_provider(config);
  issues::ResolvedIssueTracker resolved;
  resolved.type = issues::provider_type(config);
  resolved.client = std::make_shared<issues::IssueTrackerClient>(std::move(config), std::move(provider));
  return resolved;
}

}  // namespace vornelith::issue_tracker
