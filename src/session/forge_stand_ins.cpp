#include "session/forge_stand_ins.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "common/codec.hpp"
#include "common/log.hpp"
#include "db/project_entities.hpp"
#include "domain/session_events.hpp"
#include "environment/git_service.hpp"
#include "http/client.hpp"
#include "session/session_manager.hpp"
#include "state/app_state.hpp"

namespace vornelith::session::stand_ins {
namespace {

auto logger() { return log::get("vornelith::session"); }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The authority and path of a remote URL: "scheme://[user@]host[:port]/path" or scp-like
// "[user@]host:path".
bool split_remote(std::string_view url, std::string& host, std::string& path) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = url.substr(scheme + 3);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash + 1));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return false;
      host = std::string(authority.substr(1, close - 1));
    } else {
      host = std::string(authority.substr(0, authority.find(':')));
    }
    return !host.empty();
  }
  // scp-like: a colon before any slash.
  auto colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(0, colon).find('/') != std::string_view::npos) return false;
  std::string_view authority = url.substr(0, colon);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  host = std::string(authority);
  path = std::string(url.substr(colon + 1));
  return !host.empty();
}

}  // namespace

namespace forge {

std::string_view forge_type_name(ForgeType type) {
  switch (type) {
    case ForgeType::GitHub:
      return "github";
    case ForgeType::GitLab:
      return "gitlab";
    case ForgeType::Bitbucket:
      return "bitbucket";
  }
  return "github";
}

std::optional<std::string> remote_host(std::string_view url) {
  std::string host, path;
  if (!split_remote(url, host, path)) return std::nullopt;
  return host;
}

std::optional<ForgeInfo> detect_forge_from_url(std::string_view url) {
  std::string host, path;
  if (!split_remote(url, host, path)) return std::nullopt;
  const std::string h = lower(host);
  ForgeInfo info;
  if (h == "github.com" || h.find("github") != std::string::npos) {
    info.forge_type = ForgeType::GitHub;
  } else if (h == "gitlab.com" || h.find("gitlab") != std::string::npos) {
    info.forge_type = ForgeType::GitLab;
  } else if (h == "bitbucket.org" || h.find("bitbucket") != std::string::npos) {
    info.forge_type = ForgeType::Bitbucket;
  } else {
    return std::nullopt;
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.ends_with(".git")) path.resize(path.size() - 4);
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) return std::nullopt;
  info.host = host;
  info.owner = path.substr(0, slash);
  info.repo = path.substr(slash + 1);
  return info;
}

bool account_host_matches(std::string_view account_host, std::string_view remote) {
  return !account_host.empty() && lower(account_host) == lower(remote);
}

namespace {

struct GitHubRef {
  std::string ref;
  static constexpr auto fields() { return std::make_tuple(codec::field("ref", &GitHubRef::ref)); }
};

struct GitHubPull {
  int64_t number = 0;
  std::string html_url;
  std::string title;
  std::string state;
  std::optional<bool> draft;
  std::optional<std::string> merged_at;
  GitHubRef head;
  GitHubRef base;
  static constexpr auto fields() {
    using codec::field;
    using P = GitHubPull;
    return std::make_tuple(field("number", &P::number), field("html_url", &P::html_url), field("title", &P::title),
                           field("state", &P::state), field("draft", &P::draft), field("merged_at", &P::merged_at),
                           field("head", &P::head), field("base", &P::base));
  }
};

PullRequestInfo to_info(const GitHubPull& p) {
  std::string state = p.state;
  if (state == "closed" && p.merged_at) state = "merged";
  return {p.number, p.html_url, p.title, state, p.draft.value_or(false), p.head.ref, p.base.ref};
}

class GitHubClient final : public ForgeClient {
 public:
  GitHubClient(std::string api_base, std::string token) : base_(std::move(api_base)), token_(std::move(token)) {}

  PullRequestInfo get_pull_request(int64_t number) override {
    return to_info(get<GitHubPull>("/pulls/" + std::to_string(number)));
  }
  std::vector<PullRequestInfo> list_pull_requests(PrStateFilter state) override {
    const char* name = state == PrStateFilter::Open ? "open" : state == PrStateFilter::Closed ? "closed" : "all";
    std::vector<PullRequestInfo> out;
    for (const auto& p : get<std::vector<GitHubPull>>(std::string("/pulls?state=") + name +
                                                      "&sort=updated&direction=desc&per_page=100"))
      out.push_back(to_info(p));
    return out;
  }

 private:
  template <class T>
  T get(const std::string& path) {
    http::Request request;
    request.url = base_ + path;
    request.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "vornelith"}};
    if (!token_.empty()) request.headers.emplace_back("Authorization", "Bearer " + token_);
    auto response = http::send_with_retry(*http::api_client(), request);
    if (response.status == 401 || response.status == 403)
      throw Error::provider_auth("GitHub rejected the account's token: " + response.status_text());
    if (!response.ok()) throw Error::forge("GitHub request failed: " + response.status_text());
    return codec::from_json_text<T>(response.body);
  }

  std::string base_;
  std::string token_;
};

}  // namespace

std::unique_ptr<ForgeClient> github_client(std::string api_base, std::string token) {
  return std::make_unique<GitHubClient>(std::move(api_base), std::move(token));
}

std::vector<PullRequestInfo> ForgeClient::list_pull_requests(PrStateFilter) {
  throw Error::forge("Listing pull requests is not supported by this provider");
}

ForgeClientFactory default_forge_client_factory() {
  return [](const ForgeInfo& info, const std::string& token, const std::optional<std::string>&,
            bool) -> std::unique_ptr<ForgeClient> {
    if (info.forge_type != ForgeType::GitHub)
      throw Error::forge(std::string(forge_type_name(info.forge_type)) + " client is not available yet");
    const std::string api = lower(info.host) == "github.com" ? "https://api.github.com"
                                                              : "https://" + info.host + "/api/v3";
    return github_client(api + "/repos/" + http::percent_encode(info.owner) + "/" + http::percent_encode(info.repo),
                         token);
  };
}

}  // namespace forge

namespace account_health {
namespace {
std::mutex& cooldown_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::chrono::steady_clock::time_point>& cooldowns() {
  static std::map<std::string, std::chrono::steady_clock::time_point> m;
  return m;
}

struct AccountReconnectNeededPayload {
  std::string forge_type;
  std::optional<std::string> label;
  std::string token_id;
  bool is_oauth = false;
  std::string reason;
  static constexpr auto fields() {
    using codec::field;
    using P = AccountReconnectNeededPayload;
    return std::make_tuple(field("forge_type", &P::forge_type), field("label", &P::label),
                           field("token_id", &P::token_id), field("is_oauth", &P::is_oauth),
                           field("reason", &P::reason));
  }
};
}  // namespace

bool auth_cooldown_active(const std::string& account_id) {
  std::lock_guard lock(cooldown_mutex());
  auto it = cooldowns().find(account_id);
  return it != cooldowns().end() && std::chrono::steady_clock::now() - it->second < kAuthCooldown;
}

void report_auth_failure_for_token(events::EventHub& hub, const std::string& account_id, std::string_view forge_type,
                                   const std::optional<std::string>& label, bool is_oauth, const std::string& reason) {
  {
    std::lock_guard lock(cooldown_mutex());
    auto now = std::chrono::steady_clock::now();
    auto it = cooldowns().find(account_id);
    if (it != cooldowns().end() && now - it->second < kAuthCooldown) return;
    cooldowns()[account_id] = now;
  }
  logger()->warn("Authentication failed for account {} ({}): {}", account_id, forge_type, reason);
  events::emit_event(hub, "forge:reconnect_needed",
                     AccountReconnectNeededPayload{std::string(forge_type), label, account_id, is_oauth, reason});
}

void clear_all_auth_cooldowns() {
  std::lock_guard lock(cooldown_mutex());
  cooldowns().clear();
}

}  // namespace account_health

namespace account_tokens {
std::string ensure_fresh_oauth_token(const db::Database& db, const std::string& account_id) {
  auto account = db::get_forge_token(db, account_id);
  if (!account) throw Error::not_found("Account not found: " + account_id);
  if (account->token.empty()) throw Error::provider_auth("The account's sign-in has expired");
  return account->token;
}
}  // namespace account_tokens

namespace git_provider {

std::optional<db::ForgeTokenRow> account_for_remote(const db::Database& db, const std::optional<std::string>& bound,
                                                    const std::string& remote_host) {
  if (bound) {
    if (auto account = db::get_forge_token(db, *bound); account && forge::account_host_matches(account->hostname, remote_host))
      return account;
  }
  for (auto& account : db::list_forge_tokens(db)) {
    if (forge::account_host_matches(account.hostname, remote_host)) return std::move(account);
  }
  return std::nullopt;
}

std::unique_ptr<forge::ForgeClient> resolve_forge_client(const state::AppState& app, const std::string& project_id,
                                                         const forge::ForgeClientFactory& factory) {
  std::optional<forge::ForgeInfo> info;
  std::optional<db::ForgeTokenRow> account;
  {
    std::shared_lock lock(app.database_slot->mutex);
    if (!app.database_slot->database) throw Error::internal("Database not initialized");
    const db::Database& db = *app.database_slot->database;
    const db::Project project = db::get_project(db, project_id);
    auto url = environment::GitService::open(project.path).get_remote_url();
    if (!url) throw Error::forge("The project's repository has no origin remote");
    info = forge::detect_forge_from_url(*url);
    if (!info) throw Error::forge("The origin remote is on no supported Git provider");
    account = account_for_remote(db, project.forge_token_id, info->host);
    if (!account) throw Error::forge("No account for " + info->host);
  }
  const bool refreshable = account->refresh_token &&
                           std::any_of(account->refresh_token->begin(), account->refresh_token->end(),
                                       [](unsigned char c) { return !std::isspace(c); });
  return factory(*info, account->token, account->username, refreshable);
}

}  // namespace git_provider

namespace forge {
std::shared_ptr<ForgeClient> resolve_forge_client(state::AppState& app, const std::string& project_id) {
  return git_provider::resolve_forge_client(app, project_id, default_forge_client_factory());
}
}  // namespace forge

namespace pull_requests {

void auto_associate_pull_requests(state::AppState& app, const std::string& project_id,
                                  const std::vector<forge::PullRequestInfo>& prs) {
  std::shared_ptr<session::SessionManager> manager;
  {
    std::lock_guard lock(app.session_service_slot->mutex);
    manager = app.session_service_slot->manager;
  }
  if (!manager) return;
  namespace ev = domain;
  for (const auto& s : manager->list_sessions()) {
    if (s.project_id != project_id || s.pr_number || s.pr_state || !s.branch_name || s.branch_name->empty()) continue;
    auto pr = std::find_if(prs.begin(), prs.end(), [&](const auto& p) { return p.head_branch == *s.branch_name; });
    if (pr == prs.end()) continue;
    manager->update_session_pr_and_record_if_changed(s.id, pr->number, pr->url, pr->state, "pull_request_associated");
    events::emit_event(*app.events, ev::kSessionsUpdated, ev::SessionPrUpdatedPayload{s.id, pr->url, pr->number, pr->state});
    events::emit_event(*app.events, ev::kSessionPrUpdated,
                       ev::SessionPrChangedPayload{s.id, project_id, pr->url, pr->number, pr->state});
  }
}

}  // namespace pull_requests
}  // namespace vornelith::session::stand_ins
