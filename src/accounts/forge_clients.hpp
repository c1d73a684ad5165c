#pragma once
// The forge client of a project and the health of the accounts behind it: which stored account
// may serve a remote's host, the project's ForgeClient built from its origin remote and that
// account, and the cooldown that keeps a rejected account from being asked again for a while.
// OAuth accounts have their token refreshed through the account-linking service before use.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "events/events.hpp"
#include "forge/client.hpp"

namespace vornelith::environment {
class GitService;
}

namespace vornelith::state {
struct AppState;
struct DatabaseSlot;
}

namespace vornelith::accounts::forge_accounts {
// The host of a remote URL ("ssh://git@h:22/o/r", "git@h:o/r", "https://u:p@h/o/r") without user
// information and port, for git credentials; nothing for a local path or anything without a host.
std::optional<std::string> remote_host(std::string_view url);
// The host an account for the remote must serve: an http(s) URL's "host[:port]" as written, any
// other's host alone (an ssh daemon's port says nothing of the forge's web address).
std::optional<std::string> remote_account_host(std::string_view url);
}  // namespace vornelith::accounts::forge_accounts

namespace vornelith::accounts::account_health {

inline constexpr std::chrono::seconds kAuthCooldown{900};
// True while less than 900 s have passed since a failure of this account was reported.
bool auth_cooldown_active(const std::string& account_id);
// Starts the account's cooldown, logs a warning and emits "forge:reconnect_needed", unless the
// account is within the cooldown of an earlier report.
void report_auth_failure_for_token(events::EventHub& hub, const std::string& account_id, std::string_view forge_type,
                                   const std::optional<std::string>& label, bool is_oauth, const std::string& reason);
void clear_all_auth_cooldowns();
// For a failed provider call of a project: its bound account is reported (the error's message as
// the reason) when the error's code is "provider_auth"; anything else, or any trouble reading the
// project or account, does nothing. Never throws.
void report_provider_auth_error(state::AppState& app, const std::string& project_id, const Error& error);
// The clock of the cooldowns; tests set one they move, null restores the steady clock.
using CooldownClock = std::function<std::chrono::steady_clock::time_point()>;
void set_cooldown_clock(CooldownClock clock);

}  // namespace vornelith::accounts::account_health

namespace vornelith::accounts::git_provider {

// ForgeClient::make: the forge, the access token, the account's user name, the OAuth flag.
using ForgeClientFactory = std::function<forge::ForgeClient(
    const forge::ForgeInfo& info, const std::string& token, const std::optional<std::string>& username, bool is_oauth)>;
ForgeClientFactory default_forge_client_factory();

// Whether the account is for a remote on `host` ("host[:port]"): hosts and ports compared as the
// token of a fetch is (environment::on_account_host), so an account without a port serves https
// on 443 and one with a port only that port.
bool serves_host(const db::ForgeTokenRow& account, std::string_view host);

// The account to use for a remote on `remote_host` (the ForgeInfo's host name, an http(s) port
// included): the project's bound account when it serves that host, else the first account that
// does. None otherwise.
std::optional<db::ForgeTokenRow> account_for_remote(const db::Database& db, const std::optional<std::string>& bound,
                                                    const std::string& remote_host);

// The origin URL of `git` that names its forge (forge::detect::forge_url), a host with an account
// of `db` counting as a forge; none without an origin.
std::optional<std::string> forge_origin_url(const environment::GitService& git, const db::Database* db);
// The same with the slot's database, read under its lock (the caller holds none); no database
// open counts as no accounts.
std::optional<std::string> forge_origin_url(const environment::GitService& git, const state::DatabaseSlot& slot);

// A resolution serves for this long (whole seconds) from the state's cache.
inline constexpr std::chrono::seconds kForgeResolveLifetime{300};
using ResolveClock = std::function<std::chrono::steady_clock::time_point()>;

// The project's forge client: its row, origin URL, the detected forge and the account for the
// remote's host (the bound one when it serves that host, else the host's first, then bound to the
// project). A resolution younger than 300 s is reused (an OAuth account's token made fresh
// first). Throws the internal "Database not initialized", the project lookup's errors, the
// user_message of a missing folder, git "Failed to open repo: ...", forge "No origin remote
// found", "Cannot detect the Git provider from the remote URL" and "No account saved for {host}.
// Add one in Settings > Accounts.", and the refresh's errors.
std::shared_ptr<forge::ForgeClient> resolve_forge_client_with(state::AppState& app, const std::string& project_id,
                                                              const ForgeClientFactory& factory,
                                                              const ResolveClock& clock = nullptr);
// The same with the program's ForgeClient::make.
std::shared_ptr<forge::ForgeClient> resolve_forge_client(state::AppState& app, const std::string& project_id);

using ForgeClientResolver =
    std::function<std::shared_ptr<forge::ForgeClient>(state::AppState&, const std::string& project_id)>;

}  // namespace vornelith::accounts::git_provider
