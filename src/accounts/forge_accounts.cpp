#include "accounts/forge_accounts.hpp"
#include "accounts/token_refresh.hpp"

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"
#include "issues/transport.hpp"
#include "state/database_slot.hpp"

namespace vornelith::accounts::forge_accounts {

bool is_oauth_account(const db::ForgeTokenRow& account) {
  if (!account.refresh_token) return false;
  return account.refresh_token->find_first_not_of(" \t\r\n\v\f") != std::string::npos;
}

std::string ensure_fresh_oauth_token(state::AppState& app, const db::ForgeTokenRow& account) {
  if (!is_oauth_account(account)) return account.token;
  return account_tokens::ensure_fresh_oauth_token(app.database(), &app, account.id);
}

std::string ensure_fresh_taiga_token(state::AppState& app, const db::ForgeTokenRow& account) {
  return account_tokens::ensure_fresh_taiga_token(app.database(), &app, account.id);
}

namespace {

// The site name of a stored Jira site or of a resource's "url": schemes and trailing "/" dropped.
std::string_view atlassian_site_name(std::string_view text) {
  while (text.rfind("https://", 0) == 0) text.remove_prefix(8);
  while (text.rfind("http://", 0) == 0) text.remove_prefix(7);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

bool same_host(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string atlassian_cloud_id_in(std::string_view body, std::string_view hostname) {
  std::string_view site = atlassian_site_name(hostname);
  codec::Json resources;
  try {
    resources = codec::from_json_text<std::vector<codec::Json>>(body);
  } catch (const std::exception& e) {
    throw Error::forge(std::string("Failed to parse accessible-resources: ") + e.what());
  }
  std::vector<std::string> urls;
  for (const auto& entry : resources) {
    if (!entry.is_object()) continue;
    auto url = entry.find("url");
    if (url == entry.end() || !url->is_string()) continue;
    const auto& text = url->get_ref<const std::string&>();
    urls.push_back(text);
    if (!same_host(atlassian_site_name(text), site)) continue;
    auto id = entry.find("id");
    if (id != entry.end() && id->is_string()) return id->get<std::string>();
  }
  std::string available;
  for (const auto& url : urls) available += (available.empty() ? "" : ", ") + url;
  throw Error::forge(fmt::format("No Atlassian site found matching '{}'. Available: {}", site, available));
}

std::string fetch_atlassian_cloud_id(const std::string& access_token, const std::string& hostname) {
  issues::Transport transport({access_token});
  http::Request request;
  request.url = issues::tracker_endpoints().atlassian_api + "/oauth/token/accessible-resources";
  request.headers = {{"Authorization", "Bearer " + access_token}, {"Accept", "application/json"}};
  request.token_scope = http::TokenScope{issues::tracker_endpoints().atlassian_api, {}};
  http::Response response;
  try {
    response = http::api_client()->send(request);
  } catch (const std::exception&) {
    throw transport.forge_error("Failed to fetch Atlassian accessible resources: " + current_error_chain());
  }
  if (!response.ok())
    throw transport.forge_error(fmt::format("Atlassian accessible-resources returned {} -- token may be expired: {}",
                                            http::status_text(response.status), response.body));
  try {
    return atlassian_cloud_id_in(response.body, hostname);
  } catch (const Error& e) {
    throw transport.forge_error(e.message());  // the answer may quote the token
  }
}

environment::GitRemoteAuth git_remote_auth(const db::ForgeTokenRow& account, std::string token) {
  environment::GitRemoteAuth auth;
  auth.token = std::move(token);
  auth.bitbucket_oauth = account.forge_type == "bitbucket" && is_oauth_account(account);
  auth.host = account.hostname;
  return auth;
}

std::optional<db::ForgeTokenRow> read_account(state::AppState& app, const std::string& token_id) {
  return db::get_forge_token(app.database(), token_id);
}

environment::ProjectGitAuthLookup project_git_auth_lookup(std::weak_ptr<state::DatabaseSlot> database) {
  return [database = std::move(database)](const std::string& project_id) -> std::optional<environment::GitRemoteAuth> {
    auto slot = database.lock();
    if (!slot) throw Error::internal("Database not initialized");
    std::shared_lock lock(slot->mutex);
    if (!slot->database) throw Error::internal("Database not initialized");
    const db::Project project = db::get_project(*slot->database, project_id);
    if (!project.forge_token_id) return std::nullopt;
    auto account = db::get_forge_token(*slot->database, *project.forge_token_id);
    if (!account) return std::nullopt;
    // Git credentials carry the stored token: git work never waits on a refresh.
    return git_remote_auth(*account, account->token);
  };
}

}  // namespace vornelith::accounts::forge_accounts
