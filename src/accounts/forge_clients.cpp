#include "accounts/forge_clients.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "common/codec.hpp"
#include "common/log.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "accounts/forge_accounts.hpp"
#include "accounts/token_refresh.hpp"
#include "environment/git_cli.hpp"
#include "environment/git_service.hpp"
#include "events/events.hpp"
#include "forge/detect.hpp"
#include "state/app_state.hpp"
#include "state/database_slot.hpp"

namespace vornelith::accounts {

namespace {

auto logger() { return log::get("vornelith::domain::forge"); }

// The authority and path of a remote URL: "scheme://[user@]host[:port]/path" or scp-like
// "[user@]host:path". `with_web_port`: an http(s) URL's host keeps its port.
bool split_remote(std::string_view url, std::string& host, bool with_web_port = false) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = url.substr(scheme + 3);
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    const std::string_view name = url.substr(0, scheme);
    if (with_web_port && (forge_accounts::same_host(name, "https") || forge_accounts::same_host(name, "http"))) {
      host = std::string(authority);
    } else if (!authority.empty() && authority.front() == '[') {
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
std::optional<std::string> remote_account_host(std::string_view url) {
  std::string host;
  if (!split_remote(url, host, true)) return std::nullopt;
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
    return codec::field_list(field("forge_type", &P::forge_type), field("label", &P::label),
                           field("token_id", &P::token_id), field("is_oauth", &P::is_oauth),
                           field("reason", &P::reason));
  }
};
}  // namespace

namespace {
std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
CooldownClock& clock_slot() {
  static CooldownClock clock;
  return clock;
}
std::chrono::steady_clock::time_point cooldown_now() {
  std::lock_guard lock(clock_mutex());
  return clock_slot() ? clock_slot()() : std::chrono::steady_clock::now();
}
// Fewer than 900 whole seconds since the report.
bool within_cooldown(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) < kAuthCooldown;
}
}  // namespace

void set_cooldown_clock(CooldownClock clock) {
  std::lock_guard lock(clock_mutex());
  clock_slot() = std::move(clock);
}

bool auth_cooldown_active(const std::string& account_id) {
  const auto now = cooldown_now();
  std::lock_guard lock(cooldown_mutex());
  auto it = cooldowns().find(account_id);
  return it != cooldowns().end() && within_cooldown(it->second, now);
}

void report_auth_failure_for_token(events::EventHub& hub, const std::string& account_id, std::string_view forge_type,
                                   const std::optional<std::string>& label, bool is_oauth, const std::string& reason) {
  const auto now = cooldown_now();
  {
    std::lock_guard lock(cooldown_mutex());
    auto it = cooldowns().find(account_id);
    if (it != cooldowns().end() && within_cooldown(it->second, now)) return;
    cooldowns()[account_id] = now;
  }
  logger()->warn("account {} ({}) was rejected by the provider; prompting reconnect: {}", account_id, forge_type,
                 reason);
  events::emit_event(hub, "forge:reconnect_needed",
                     AccountReconnectNeededPayload{std::string(forge_type), label, account_id, is_oauth, reason});
}

void report_provider_auth_error(state::AppState& app, const std::string& project_id, const Error& error) {
  if (error.code() != Error::Code::ProviderAuth) return;
  try {
    std::optional<db::ForgeTokenRow> account;
    {
      std::shared_lock lock(app.database_slot->mutex);
      if (!app.database_slot->database) return;
      const db::Database& db = *app.database_slot->database;
      const db::Project project = db::get_project(db, project_id);
      if (!project.forge_token_id) return;
      account = db::get_forge_token(db, *project.forge_token_id);
    }
    if (!account) return;
    report_auth_failure_for_token(*app.events, account->id, account->forge_type, account->label,
                                  forge_accounts::is_oauth_account(*account), error.message());
  } catch (...) {
    // Reporting never fails its caller.
  }
}

void clear_all_auth_cooldowns() {
  std::lock_guard lock(cooldown_mutex());
  cooldowns().clear();
}

}  // namespace account_health

namespace git_provider {

ForgeClientFactory default_forge_client_factory() { return &forge::ForgeClient::make; }

bool serves_host(const db::ForgeTokenRow& account, std::string_view host) {
  return environment::on_account_host(account.hostname, host);
}

namespace {
// The host's accounts as the database orders them (unlabelled first, then by label); the host
// compared as accounts compare it.
std::optional<db::ForgeTokenRow> first_account_for_host(const db::Database& db, const std::string& host) {
  for (auto& account : db::get_forge_tokens_for_hostname(db, host)) return std::move(account);
  for (auto& account : db::list_forge_tokens(db))
    if (serves_host(account, host)) return std::move(account);
  return std::nullopt;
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

std::optional<std::string> forge_origin_url(const environment::GitService& git, const db::Database* db) {
  const std::optional<std::string> fetched = git.get_remote_url();
  if (!fetched) return std::nullopt;
  const std::string configured = git.get_configured_remote_url().value_or(*fetched);
  // An account's host may carry the port of its web address; the remote's is compared without.
  const auto has_account = [db](std::string_view url) {
    const std::optional<std::string> host = forge_accounts::remote_host(url);
    if (!db || !host) return false;
    for (const auto& account : db::list_forge_tokens(*db)) {
      const std::string_view name = std::string_view(account.hostname).substr(0, account.hostname.find(':'));
      if (!name.empty() && forge_accounts::same_host(name, *host)) return true;
    }
    return false;
  };
  return std::string(forge::detect::forge_url(*fetched, configured, has_account));
}

std::optional<std::string> forge_origin_url(const environment::GitService& git, const state::DatabaseSlot& slot) {
  std::optional<db::Database> db;
  {
    std::shared_lock lock(slot.mutex);
    if (slot.database) db = *slot.database;
  }
  return forge_origin_url(git, db ? &*db : nullptr);
}

std::shared_ptr<forge::ForgeClient> resolve_forge_client_with(state::AppState& app, const std::string& project_id,
                                                              const ForgeClientFactory& factory,
                                                              const ResolveClock& clock) {
  const auto now = [&] { return clock ? clock() : std::chrono::steady_clock::now(); };
  {
    std::shared_lock lock(app.forge_client_cache->mutex);
    auto it = app.forge_client_cache->entries.find(project_id);
    if (it != app.forge_client_cache->entries.end() &&
        std::chrono::duration_cast<std::chrono::seconds>(now() - it->second.resolved_at) < kForgeResolveLifetime) {
      const state::ForgeResolveCache& entry = it->second;
      if (!entry.is_oauth) return std::const_pointer_cast<forge::ForgeClient>(entry.client);
      const std::string token = account_tokens::ensure_fresh_oauth_token(app.database(), &app, entry.account_id);
      return std::make_shared<forge::ForgeClient>(factory(*entry.info, token, entry.username, true));
    }
  }
  std::optional<forge::ForgeInfo> info;
  std::optional<db::ForgeTokenRow> account;
  {
    std::shared_lock lock(app.database_slot->mutex);
    if (!app.database_slot->database) throw Error::internal("Database not initialized");
    const db::Database& db = *app.database_slot->database;
    const db::Project project = db::get_project(db, project_id);
    std::error_code ec;
    if (!std::filesystem::exists(project.path, ec))
      throw Error::user_message(fmt::format("The repository folder for \"{}\" is missing on disk ({}). Restore the "
                                            "folder, or remove the project and import it again.",
                                            project.name, project.path));
    std::optional<std::string> url;
    try {
      url = forge_origin_url(environment::GitService::open(project.path), &db);
    } catch (const Error& e) {
      throw Error::git(fmt::format("Failed to open repo: {}", e.display()));
    }
    if (!url) throw Error::forge("No origin remote found");
    info = forge::detect::detect_forge_from_url(*url);
    if (!info) throw Error::forge("Cannot detect the Git provider from the remote URL");
    // The bound account serves only its own host: one of another host counts as none, so its
    // token never goes to this forge.
    if (project.forge_token_id)
      if (auto bound = db::get_forge_token(db, *project.forge_token_id); bound && serves_host(*bound, info->hostname))
        account = std::move(bound);
    if (!account) {
      account = first_account_for_host(db, info->hostname);
      if (!account)
        throw Error::forge(fmt::format("No account saved for {}. Add one in Settings > Accounts.", info->hostname));
      try {
        db::update_project_forge_token(db, project_id, account->id);
      } catch (...) {
        logger()->warn("resolve_forge_client: could not record account {} on project {}", account->id, project_id);
      }
    }
  }
  logger()->info(
      "resolve_forge_client: project={}, forge={}, owner={}, repo={}, forge_hostname={}, token_id={}, "
      "token_hostname={}, token_username={}",
      project_id, forge::forge_type_name(info->forge_type), info->owner, info->repo, info->hostname, account->id,
      account->hostname, account->username.value_or("none"));
  const bool is_oauth = forge_accounts::is_oauth_account(*account);
  const std::string token = is_oauth ? forge_accounts::ensure_fresh_oauth_token(app, *account) : account->token;
  auto client = std::make_shared<forge::ForgeClient>(factory(*info, token, account->username, is_oauth));
  // Recorded with the account it was built from: what the client reports (its user name) is that
  // account's, and changes to the account drop the entry.
  {
    std::unique_lock lock(app.forge_client_cache->mutex);
    app.forge_client_cache->entries[project_id] = {client,   std::make_shared<forge::ForgeInfo>(*info), account->id,
                                                   now(),    is_oauth,
                                                   account->username};
  }
  return client;
}

std::shared_ptr<forge::ForgeClient> resolve_forge_client(state::AppState& app, const std::string& project_id) {
  return resolve_forge_client_with(app, project_id, default_forge_client_factory());
}

}  // namespace git_provider
}  // namespace vornelith::accounts
