// The interface's provider-account commands: storing, listing, changing, removing and replacing
// accounts, checking a typed token, a stored token's scopes, and what an account reaches.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/log.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/storage_providers.hpp"
#include "accounts/account_tokens.hpp"
#include "accounts/forge_accounts.hpp"
#include "accounts/forge_clients.hpp"
#include "events/events.hpp"
#include "forge/accounts.hpp"
#include "forge/bitbucket.hpp"
#include "forge/client.hpp"
#include "forge/frame.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"
#include "issues/taiga.hpp"
#include "issues/transport.hpp"

namespace vornelith::accounts::account_tokens {

namespace {

auto logger() { return log::get("vornelith::domain::account_tokens"); }

bool iequals(std::string_view a, std::string_view b) { return forge_accounts::same_host(a, b); }

constexpr std::string_view kAccountTypes[] = {"github", "gitlab", "bitbucket", "jira", "linear", "trello", "taiga"};

void accounts_changed(state::AppState& app) {
  account_health::clear_all_auth_cooldowns();
  events::emit_event(*app.events, "forge:tokens_changed", codec::Json());
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

forge::ForgeType forge_type_of(const std::string& text) {
  try {
    return forge::parse_forge_type(text);
  } catch (const std::invalid_argument& e) {
    throw Error::invalid_operation(e.what());
  }
}

// A byte outside tab and visible ASCII makes a header unreadable as text.
bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::string trim(std::string_view text) {
  const char* ws = " \t\r\n\v\f";
  auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(ws);
  return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> split_scopes(std::string_view text, std::string_view separators) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    if (auto piece = trim(text.substr(start, end - start)); !piece.empty()) out.push_back(std::move(piece));
    start = end + 1;
  }
  return out;
}

bool has_scope(const std::vector<std::string>& scopes, std::initializer_list<std::string_view> wanted) {
  return std::any_of(scopes.begin(), scopes.end(), [&](const std::string& s) {
    return std::find(wanted.begin(), wanted.end(), s) != wanted.end();
  });
}

std::optional<int64_t> json_int64(const codec::Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    auto v = value.get<uint64_t>();
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

struct BitbucketUser {
  std::string username;
  static constexpr auto fields() { return codec::field_list(codec::field("username", &BitbucketUser::username)); }
};
struct TokenInfo {
  std::vector<std::string> scopes;
  static constexpr auto fields() { return codec::field_list(codec::field("scopes", &TokenInfo::scopes)); }
};

// The account listings' prologue: the account's credentials and its forge.
struct ForgeAccount {
  AccountTokenAuth auth;
  forge::ForgeType type;
};
ForgeAccount forge_account(state::AppState& app, const std::string& token_id) {
  const db::Database db = app.database();
  AccountTokenAuth auth = resolve_account_token_auth(app, db, token_id);
  const forge::ForgeType type = forge_type_of(auth.forge_type);
  return {std::move(auth), type};
}

}  // namespace

ForgeTokenInfo forge_token_info(const db::ForgeTokenRow& row) {
  return {row.id,        row.hostname, row.forge_type, mask_token(row.token), row.label, row.username,
          row.storage_provider_id, forge_accounts::is_oauth_account(row)};
}

std::string normalize_account_host(std::string_view host) {
  while (host.rfind("https://", 0) == 0) host.remove_prefix(8);
  while (host.rfind("http://", 0) == 0) host.remove_prefix(7);
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return std::string(host);
}

void save_forge_token_for_state(state::AppState& app, const std::string& hostname, const std::string& forge_type,
                                const std::string& token, const std::optional<std::string>& label,
                                const std::optional<std::string>& username) {
  if (std::none_of(std::begin(kAccountTypes), std::end(kAccountTypes),
                   [&](std::string_view t) { return iequals(t, forge_type); }))
    throw Error::invalid_operation("Unknown account type: " + forge_type);
  const db::Database db = app.database();
  const std::string host = normalize_account_host(hostname);
  db::NewForgeToken row{new_uuid_v4(), host, forge_type, token, label, username, std::nullopt, std::nullopt};
  if (iequals(forge_type, "taiga")) {
    auto tokens = taiga_auth_exchange(host, username.value_or(""), token);
    row.token = std::move(tokens.auth_token);
    row.refresh_token = std::move(tokens.refresh);
    row.password = token;
  }
  logger()->info("save_forge_token: forge_type={}, hostname={}, token_len={}", forge_type, host, token.size());
  db::create_forge_token(db, row);
  accounts_changed(app);
}

std::vector<ForgeTokenInfo> list_forge_tokens_for_state(state::AppState& app) {
  const db::Database db = app.database();
  std::vector<ForgeTokenInfo> out;
  for (const auto& row : db::list_forge_tokens(db)) out.push_back(forge_token_info(row));
  return out;
}

void update_forge_token_for_state(state::AppState& app, const std::string& id, const std::optional<std::string>& token,
                                  const std::optional<std::string>& label, const std::optional<std::string>& username) {
  const db::Database db = app.database();
  const auto new_token = non_empty(token);
  db::ForgeTokenUpdate change;
  change.label = label;
  change.username = non_empty(username);
  if (new_token) {
    auto row = db::get_forge_token(db, id);
    if (!row) throw Error::not_found("Account not found");
    if (iequals(row->forge_type, "taiga")) {
      const std::string user = change.username.value_or(row->username.value_or(""));
      auto tokens = taiga_auth_exchange(row->hostname, user, *new_token);
      change.token = std::move(tokens.auth_token);
      change.password = *new_token;
      if (tokens.refresh) change.refresh_token = std::move(tokens.refresh);
    } else {
      change.token = *new_token;
    }
  }
  db::update_forge_token(db, id, change);
  app.forge_client_cache->remove_account(id);
  accounts_changed(app);
}

void delete_forge_token_for_state(state::AppState& app, const std::string& id) {
  const db::Database db = app.database();
  std::vector<std::string> names;
  for (const auto& project : db::projects_using_forge_token(db, id)) names.push_back(project.name);
  for (const auto& project : db::projects_using_issue_tracker_token(db, id))
    if (std::find(names.begin(), names.end(), project.name) == names.end()) names.push_back(project.name);
  if (!names.empty())
    throw Error::invalid_operation(fmt::format("Cannot remove this account \u2014 it is used by: {}",
                                               fmt::join(names, ", ")));
  db::delete_forge_token(db, id);
  app.forge_client_cache->remove_account(id);
  accounts_changed(app);
}

void replace_forge_token_for_state(state::AppState& app, const std::string& old_id, const std::string& new_id) {
  if (old_id == new_id) throw Error::invalid_operation("An account cannot replace itself");
  std::set<std::string> moved;
  {
    const db::Database db = app.database();
    auto old_row = db::get_forge_token(db, old_id);
    if (!old_row) throw Error::invalid_operation("The account being replaced no longer exists");
    auto new_row = db::get_forge_token(db, new_id);
    if (!new_row) throw Error::invalid_operation("The replacement account no longer exists");
    if (old_row->forge_type != new_row->forge_type || old_row->hostname != new_row->hostname)
      throw Error::invalid_operation("Accounts must be for the same provider and host to be replaced");
    if (old_row->label) {
      db::ForgeTokenUpdate change;
      change.label = old_row->label;
      db::update_forge_token(db, new_id, change);
    }
    if (old_row->storage_provider_id) db::set_forge_token_storage_provider(db, new_id, *old_row->storage_provider_id);
    for (const auto& project : db::projects_using_forge_token(db, old_id)) {
      db::update_project_forge_token(db, project.id, new_id);
      moved.insert(project.id);
    }
    for (const auto& project : db::projects_using_issue_tracker_token(db, old_id)) {
      db::update_project_issue_tracker_token(db, project.id, new_id);
      moved.insert(project.id);
    }
    db::delete_forge_token(db, old_id);
  }
  app.forge_client_cache->remove_account(old_id);
  try {
    const db::Database db = app.database();
    for (const auto& project_id : moved) {  // ascending byte order
      try {
        events::emit_event(*app.events, "projects:updated", db::get_project(db, project_id));
      } catch (const Error&) {
      }
    }
  } catch (const Error&) {  // the database went away meanwhile: no project events
  }
  accounts_changed(app);
}

// ----- verification and scopes ------------------------------------------------------------------

std::string bitbucket_username_from_user(std::string_view body) {
  forge::Frame frame("Bitbucket", {});
  return frame.decode_as<BitbucketUser>(body, "Bitbucket user response").username;
}

std::string verify_forge_token(const std::string& forge_type, const std::string& token,
                               const std::optional<std::string>& username) {
  logger()->info("verify_forge_token: forge_type={}, token_len={}", forge_type, token.size());
  std::optional<forge::ForgeType> type;
  try {
    type = forge::parse_forge_type(forge_type);
  } catch (const std::invalid_argument&) {
  }
  if (type == forge::ForgeType::GitHub || type == forge::ForgeType::GitLab) return "ok";
  if (type == forge::ForgeType::Bitbucket) {
    const std::string auth = forge::bitbucket::bitbucket_auth_header(username.value_or(""), token);
    forge::Frame frame("Bitbucket", {token, auth}, issues::tracker_endpoints().bitbucket_public_host);
    http::Request request;
    request.url = forge::bitbucket::api_base() + "/user";
    request.headers = {{"Authorization", auth}};
    const http::Response response = frame.send(request);
    if (!response.ok()) {
      logger()->error("Bitbucket verify failed: status={}, body={}", response.status, frame.scrub(response.body));
      throw frame.api_error(response);
    }
    return bitbucket_username_from_user(response.body);
  }
  if (forge_type == "jira") {
    if (!username || username->empty()) throw Error::invalid_operation("Email is required for Jira");
    return "ok";
  }
  if (forge_type == "taiga") return "ok";
  const issues::TrackerEndpoints endpoints = issues::tracker_endpoints();
  if (forge_type == "linear" || forge_type == "trello") {
    const bool linear = forge_type == "linear";
    const std::string key = username.value_or("");
    issues::Transport transport({token, key});
    http::Request request;
    if (linear) {
      request.method = "POST";
      request.url = endpoints.linear_graphql;
      request.headers = {{"Authorization", token}};
      codec::Json body = codec::Json::object();
      body["query"] = "{ viewer { id } }";
      issues::set_json_body(request, body);
    } else {
      // Trello takes its key and token in the query only; failure texts must not show them.
      request.url = fmt::format("{}/members/me?key={}&token={}", endpoints.trello_api, http::percent_encode(key),
                                http::percent_encode(token));
      request.hide_query_in_errors = true;
    }
    request.token_scope = http::TokenScope{linear ? endpoints.linear_graphql : endpoints.trello_api, {}};
    http::Response response;
    try {
      response = http::api_client()->send(request);
    } catch (const std::exception& e) {
      throw transport.forge_error(fmt::format("{} verification failed: {}", linear ? "Linear" : "Trello", e.what()));
    }
    if (!response.ok()) throw Error::forge(linear ? "Invalid Linear API key" : "Invalid Trello credentials");
    return "ok";
  }
  throw Error::invalid_operation("Unknown Git provider: " + forge_type);
}

ForgeTokenCapabilities github_scopes_from_header(const std::optional<std::string>& header) {
  if (!header || header->empty() || !visible_ascii(*header)) return {std::nullopt, {}};
  ForgeTokenCapabilities out;
  out.scopes = split_scopes(*header, ",");
  out.can_create_repos = has_scope(out.scopes, {"repo", "public_repo"});
  return out;
}

ForgeTokenCapabilities bitbucket_scopes_from_header(const std::optional<std::string>& header) {
  ForgeTokenCapabilities out;
  if (header && visible_ascii(*header)) out.scopes = split_scopes(*header, ", ");
  out.can_create_repos = has_scope(out.scopes, {"repository:write", "repository:admin"});
  return out;
}

ForgeTokenCapabilities gitlab_scopes_from_token_info(std::string_view body) {
  forge::Frame frame("GitLab", {});
  ForgeTokenCapabilities out;
  out.scopes = frame.decode_as<TokenInfo>(body, "GitLab token info").scopes;
  out.can_create_repos = has_scope(out.scopes, {"api"});
  return out;
}

ForgeTokenCapabilities check_forge_token_scopes_for_state(state::AppState& app, const std::string& token_id) {
  const auto [auth, type] = forge_account(app, token_id);
  http::Request request;
  switch (type) {
    case forge::ForgeType::GitHub: {
      const auto endpoints = issues::tracker_endpoints();
      const std::string base = auth.hostname == endpoints.github_public_host ? endpoints.github_api
                                                                              : issues::https_base(auth.hostname, "/api/v3");
      request.url = base + "/user";
      request.headers = {{"Authorization", "Bearer " + auth.token},
                         {"Accept", "application/vnd.github+json"},
                         {"User-Agent", "Vornelith"}};
      forge::Frame frame("GitHub", {auth.token}, auth.hostname);
      const http::Response response = frame.send(request);
      frame.expect_ok(response);
      return github_scopes_from_header(response.header("x-oauth-scopes"));
    }
    case forge::ForgeType::GitLab: {
      const std::string base = issues::https_base(auth.hostname, "/api/v4");
      if (auth.is_oauth) {
        request.url = base + "/user";
        request.headers = {{"Authorization", "Bearer " + auth.token}};
      } else {
        request.url = base + "/personal_access_tokens/self";
        request.headers = {{"PRIVATE-TOKEN", auth.token}};
      }
      forge::Frame frame("GitLab", {auth.token}, auth.hostname);
      const http::Response response = frame.send(request);
      const std::string& body = frame.expect_ok(response);
      if (auth.is_oauth) return {true, {"api", "read_user"}};
      return gitlab_scopes_from_token_info(body);
    }
    case forge::ForgeType::Bitbucket: {
      const std::string user = auth.is_oauth ? "" : auth.username.value_or("");
      const std::string header = forge::bitbucket::bitbucket_auth_header(user, auth.token);
      request.url = forge::bitbucket::api_base() + "/user";
      request.headers = {{"Authorization", header}};
      forge::Frame frame("Bitbucket", {auth.token, header}, auth.hostname);
      const http::Response response = frame.send(request);
      frame.expect_ok(response);
      return bitbucket_scopes_from_header(response.header("x-oauth-scopes"));
    }
  }
  throw Error::internal("unreachable forge type");
}

// ----- lookups ----------------------------------------------------------------------------------

std::vector<forge::ForgeRepo> list_forge_repos_for_state(state::AppState& app, const std::string& token_id,
                                                         std::optional<uint32_t> page,
                                                         const std::optional<std::string>& search,
                                                         const std::optional<std::string>& workspace,
                                                         std::optional<bool> workspace_is_personal) {
  auto [auth, type] = forge_account(app, token_id);
  logger()->info("list_forge_repos: forge_type={}, hostname={}", forge::forge_type_label(type), auth.hostname);
  forge::ForgeRepoQuery query;
  query.forge_type = type;
  query.hostname = auth.hostname;
  query.token = std::move(auth.token);
  query.username = auth.username;
  query.is_oauth = auth.is_oauth;
  query.page = page.value_or(1);
  query.search = search;
  query.workspace = workspace;
  query.workspace_is_personal = workspace_is_personal;
  return forge::list_repos_for_forge(query);
}

std::vector<forge::ForgeWorkspace> list_forge_workspaces_for_state(state::AppState& app, const std::string& token_id) {
  const auto [auth, type] = forge_account(app, token_id);
  logger()->info("list_forge_workspaces: forge_type={}, hostname={}", forge::forge_type_label(type), auth.hostname);
  return forge::list_workspaces_for_forge(type, auth.hostname, auth.token, auth.username, auth.is_oauth);
}

std::vector<forge::ForgeProject> bitbucket_projects_from_page(std::string_view body) {
  forge::Frame frame("Bitbucket", {});
  std::vector<forge::ForgeProject> out;
  for (auto& item : frame.decode_as<forge::ProjectList>(body, "Bitbucket projects").values)
    out.push_back({std::move(item.key), std::move(item.name)});
  return out;
}

std::vector<forge::ForgeProject> list_forge_projects_for_state(state::AppState& app, const std::string& token_id,
                                                               const std::string& workspace) {
  const auto [auth, type] = forge_account(app, token_id);
  if (type != forge::ForgeType::Bitbucket) return {};
  const std::string header = forge::bitbucket::bitbucket_auth_header(auth.username.value_or(""), auth.token);
  http::Request request;
  request.url = forge::bitbucket::api_base() + "/workspaces/" + http::percent_encode(workspace) + "/projects?pagelen=100";
  request.headers = {{"Authorization", header}};
  forge::Frame frame("Bitbucket", {auth.token, header}, auth.hostname);
  return bitbucket_projects_from_page(frame.expect_ok(frame.send(request)));
}

int64_t taiga_user_id_from_me(std::string_view body) {
  codec::Json me;
  try {
    me = codec::from_json_text<codec::Json>(body);
  } catch (const std::exception& e) {
    throw Error::forge(std::string("Taiga users/me parse failed: ") + e.what());
  }
  if (me.is_object()) {
    if (auto it = me.find("id"); it != me.end())
      if (auto id = json_int64(*it)) return *id;
  }
  throw Error::forge("Could not read user ID from Taiga");
}

std::vector<TaigaProject> taiga_projects_from_list(std::string_view body) {
  std::vector<codec::Json> items;
  try {
    items = codec::from_json_text<std::vector<codec::Json>>(body);
  } catch (const std::exception& e) {
    throw Error::forge(std::string("Taiga projects parse failed: ") + e.what());
  }
  std::vector<TaigaProject> out;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    auto name = item.find("name");
    if (id == item.end() || name == item.end() || !name->is_string()) continue;
    auto number = json_int64(*id);
    if (!number) continue;
    out.push_back({std::to_string(*number), name->get<std::string>()});
  }
  return out;
}

std::vector<TaigaProject> list_taiga_projects(state::AppState& app, const std::string& token_id) {
  const db::Database db = app.database();
  auto row = db::get_forge_token(db, token_id);
  if (!row) throw Error::forge("Account not found: " + token_id);
  const std::string token = forge_accounts::ensure_fresh_taiga_token(app, *row);
  const std::string base = issues::taiga_base(row->hostname);
  issues::Transport transport({token}, http::TokenScope{row->hostname, {}});
  auto get = [&](const std::string& url, std::string_view what) {
    http::Request request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    http::Response response = transport.send(request, fmt::format("Taiga {}", what));
    if (!response.ok())
      throw transport.forge_error(
          fmt::format("Taiga {} failed: HTTP status {} for url ({})", what, response.status_text(), request.url));
    return response;
  };
  const int64_t user_id = taiga_user_id_from_me(get(base + "/users/me", "users/me").body);
  return taiga_projects_from_list(
      get(fmt::format("{}/projects?member={}&order_by=user_order&slight=true", base, user_id), "projects").body);
}

std::optional<std::string> forge_username_for_state(state::AppState& app, const std::string& project_id) {
  std::optional<std::string> bound;
  {
    const db::Database db = app.database();
    bound = db::get_project(db, project_id).forge_token_id;
  }
  if (!bound) return std::nullopt;
  {
    std::shared_lock lock(app.forge_username_cache->mutex);
    if (auto it = app.forge_username_cache->names.find(*bound); it != app.forge_username_cache->names.end())
      return it->second;
  }
  auto client = git_provider::resolve_forge_client(app, project_id);
  const std::string name = client->get_authenticated_username();
  // The resolution may have picked another account than the one the project named: the name
  // belongs to the account the client was built with.
  std::string account_id = *bound;
  {
    std::shared_lock clients(app.forge_client_cache->mutex);
    if (auto it = app.forge_client_cache->entries.find(project_id); it != app.forge_client_cache->entries.end())
      account_id = it->second.account_id;
    std::unique_lock names(app.forge_username_cache->mutex);
    app.forge_username_cache->names[account_id] = name;
  }
  return name;
}

}  // namespace vornelith::accounts::account_tokens
