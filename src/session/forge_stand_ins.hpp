#pragma once
// What the session lifecycle services and the background tick need of the forge clients, the
// provider accounts and the pull-request services, whose own areas have not landed: narrow
// stand-ins behind the names those areas will give. The forge client speaks the GitHub
// pull-request API only; other forges answer that they are not supported yet.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "events/events.hpp"

namespace vornelith::state {
struct AppState;
}

namespace vornelith::session::stand_ins::forge {

enum class ForgeType { GitHub, GitLab, Bitbucket };
std::string_view forge_type_name(ForgeType type);  // "github", "gitlab", "bitbucket"

struct ForgeInfo {
  ForgeType forge_type = ForgeType::GitHub;
  std::string host;   // as written in the URL, without user info and port
  std::string owner;
  std::string repo;   // without ".git"
};

// The host of a remote URL ("ssh://git@h:22/o/r", "git@h:o/r", "https://u:p@h/o/r"), without user
// info and port; nothing for a local path or anything else without a host.
std::optional<std::string> remote_host(std::string_view url);

// The forge of a remote URL: GitHub, GitLab or Bitbucket by exact host or by the forge's name in
// the host; nothing for any other host or a URL without owner and repository.
std::optional<ForgeInfo> detect_forge_from_url(std::string_view url);

// Whether an account of `account_host` may be used for a remote on `remote_host`: the same host,
// letters compared without case.
bool account_host_matches(std::string_view account_host, std::string_view remote_host);

struct PullRequestInfo {
  int64_t number = 0;
  std::string url;
  std::string title;
  std::string state;  // "open", "closed", "merged"
  bool draft = false;
  std::string head_branch;
  std::string base_branch;
};

enum class PrStateFilter { Open, Closed, All };

// A pull request's detail: what a pull-request session is made from and linked by.
struct PullRequestDetail {
  std::string title;
  std::string head_branch;
  std::string url;
  std::string state;
  std::string base_branch;
};

// Every call throws Error; a provider-authentication failure has the code "provider_auth".
class ForgeClient {
 public:
  virtual ~ForgeClient() = default;
  virtual PullRequestInfo get_pull_request(int64_t number) = 0;
  virtual PullRequestDetail get_pull_request_detail(int64_t number) {
    auto pr = get_pull_request(number);
    return {pr.title, pr.head_branch, pr.url, pr.state, pr.base_branch};
  }
  // Newest update first.
  virtual std::vector<PullRequestInfo> list_pull_requests(PrStateFilter state);
};

// ForgeClient::new: the forge, the access token, the account's user name, whether it refreshes.
using ForgeClientFactory = std::function<std::unique_ptr<ForgeClient>(
    const ForgeInfo& info, const std::string& token, const std::optional<std::string>& username, bool refreshable)>;

// The GitHub REST client at `api_base` ("https://api.github.com" for github.com, else
// "https://<host>/api/v3"), through the program's HTTP client with its retries.
std::unique_ptr<ForgeClient> github_client(std::string api_base, std::string token);
// GitHub through github_client; the other forges fail with "<forge> client is not available yet".
ForgeClientFactory default_forge_client_factory();

using ForgeClientResolver =
    std::function<std::shared_ptr<ForgeClient>(state::AppState&, const std::string& project_id)>;

// The project's forge client through git_provider::resolve_forge_client with the default factory;
// throws Error when none can be built.
std::shared_ptr<ForgeClient> resolve_forge_client(state::AppState& app, const std::string& project_id);

}  // namespace vornelith::session::stand_ins::forge

namespace vornelith::session::stand_ins::account_health {

inline constexpr std::chrono::seconds kAuthCooldown{900};
// True while less than 900 s have passed since a failure of this account was reported.
bool auth_cooldown_active(const std::string& account_id);
// Starts the account's cooldown, logs a warning and emits "forge:reconnect_needed", unless the
// account is within the cooldown of an earlier report.
void report_auth_failure_for_token(events::EventHub& hub, const std::string& account_id, std::string_view forge_type,
                                   const std::optional<std::string>& label, bool is_oauth, const std::string& reason);
void clear_all_auth_cooldowns();

}  // namespace vornelith::session::stand_ins::account_health

namespace vornelith::session::stand_ins::account_tokens {
// A usable access token of the account. Without the account-linking service nothing can be
// refreshed: the stored token when there is one, else an Error.
std::string ensure_fresh_oauth_token(const db::Database& db, const std::string& account_id);
}  // namespace vornelith::session::stand_ins::account_tokens

namespace vornelith::session::stand_ins::git_provider {
// The project's forge client: its row, origin URL, the detected forge and the account (the
// project's own when it is for the remote's host, else the first of that host).
std::unique_ptr<forge::ForgeClient> resolve_forge_client(const state::AppState& app, const std::string& project_id,
                                                         const forge::ForgeClientFactory& factory);

// The account to use for a remote on `remote_host`: the project's bound account when it is for
// that host, else the first account of the host (unlabelled first, then by label); none otherwise.
std::optional<db::ForgeTokenRow> account_for_remote(const db::Database& db, const std::optional<std::string>& bound,
                                                    const std::string& remote_host);
}  // namespace vornelith::session::stand_ins::git_provider

namespace vornelith::session::stand_ins::pull_requests {
// Links the project's sessions without a pull request to the pull request of their branch (the
// newest one listed wins), recording each link and then emitting "sessions:updated" and
// "session:pr_updated". Throws the first failure to record.
void auto_associate_pull_requests(state::AppState& app, const std::string& project_id,
                                  const std::vector<forge::PullRequestInfo>& prs);
}  // namespace vornelith::session::stand_ins::pull_requests
