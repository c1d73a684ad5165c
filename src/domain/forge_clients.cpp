#include "domain/forge_clients.hpp"

#include <map>
#include <mutex>

#include "common/codec.hpp"
#include "common/log.hpp"
#include "db/project_entities.hpp"
#include "domain/forge_accounts.hpp"
#include "environment/git_service.hpp"
#include "forge/detect.hpp"
#include "state/app_state.hpp"

namespace vornelith::domain {

namespace {

auto logger() { return log::get("vornelith::domain::forge"); }

// The authority and path of a remote URL: "scheme://[user@]host[:port]/path" or scp-like
// "[user@]host:path".
bool split_remote(std::string_view url, std::string& host) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = url.substr(scheme + 3);
    std::string_view authority = rest.substr(0, rest.find('/'));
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
  return !host.empty();
}

}  // namespace

namespace forge_accounts {
std::optional<std::string> remote_host(std::string_view url) {
  std::string host;
  if (!split_remote(url, host)) return std::nullopt;
  return host;
}
}  // namespace forge_accounts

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

namespace git_provider {

ForgeClientFactory default_forge_client_factory() { return &forge::ForgeClient::make; }

namespace {
bool serves_host(const db::ForgeTokenRow& account, std::string_view host) {
  return !account.hostname.empty() && forge_accounts::same_host(account.hostname, host);
}
}  // namespace

std::optional<db::ForgeTokenRow> account_for_remote(const db::Database& db, const std::optional<std::string>& bound,
                                                    const std::string& remote_host) {
  if (bound) {
    if (auto account = db::get_forge_token(db, *bound); account && serves_host(*account, remote_host)) return account;
  }
  for (auto& account : db::list_forge_tokens(db)) {
    if (serves_host(account, remote_host)) return std::move(account);
  }
  return std::nullopt;
}

std::shared_ptr<forge::ForgeClient> resolve_forge_client_with(state::AppState& app, const std::string& project_id,
                                                              const ForgeClientFactory& factory) {
  std::optional<forge::ForgeInfo> info;
  std::optional<db::ForgeTokenRow> account;
  {
    std::shared_lock lock(app.database_slot->mutex);
    if (!app.database_slot->database) throw Error::internal("Database not initialized");
    const db::Database& db = *app.database_slot->database;
    const db::Project project = db::get_project(db, project_id);
    auto url = environment::GitService::open(project.path).get_remote_url();
    if (!url) throw Error::forge("The project's repository has no origin remote");
    info = forge::detect::detect_forge_from_url(*url);
    if (!info) throw Error::forge("The origin remote is on no supported Git provider");
    account = account_for_remote(db, project.forge_token_id, info->hostname);
    if (!account) throw Error::forge("No account for " + info->hostname);
  }
  const bool is_oauth = forge_accounts::is_oauth_account(*account);
  const std::string token = is_oauth ? forge_accounts::ensure_fresh_oauth_token(app, *account) : account->token;
  auto client = std::make_shared<forge::ForgeClient>(factory(*info, token, account->username, is_oauth));
  // Recorded with the account it was built from: what the client reports (its user name) is that
  // account's, and changes to the account drop the entry.
  {
    std::unique_lock lock(app.forge_client_cache->mutex);
    app.forge_client_cache->entries[project_id] = {client, std::make_shared<forge::ForgeInfo>(*info), account->id,
                                                   std::chrono::steady_clock::now()};
  }
  return client;
}

std::shared_ptr<forge::ForgeClient> resolve_forge_client(state::AppState& app, const std::string& project_id) {
  return resolve_forge_client_with(app, project_id, default_forge_client_factory());
}

}  // namespace git_provider
}  // namespace vornelith::domain
