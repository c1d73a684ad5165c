#include "app/pull_request_refresh.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/session_entities.hpp"
#include "accounts/forge_accounts.hpp"
#include "accounts/forge_clients.hpp"
#include "events/events.hpp"
#include "session_services/session_events.hpp"
#include "session_services/session_ruzorivuv.hpp"
#include "environment/git_service.hpp"
#include "forge/detect.hpp"
#include "session/pull_requests.hpp"
#include "session/session_manager.hpp"
#include "state/database_slot.hpp"
#include "state/provider_queue.hpp"

namespace vornelith::app::pull_requests {
namespace {

auto logger() { return log::get("vornelith::app"); }

// GitHub and Bitbucket write an open request "open", GitLab "opened".
bool still_open(const std::optional<std::string>& state) { return !state || *state == "open" || *state == "opened"; }

struct PrWorkItem {
  std::string session_id;
  std::string project_id;
  forge::ForgeInfo forge;
  std::string token;
  std::string account_id;
  std::string account_forge_type;
  std::optional<std::string> account_label;
  std::optional<std::string> account_username;
  std::optional<std::string> previous_state;
  int64_t number = 0;
  bool refreshable = false;
};

struct LookupResult {
  PrWorkItem item;
  std::optional<forge::PullRequestInfo> info;
  std::optional<Error> error;
};

// The work item of one session, or none when anything it needs is missing.
std::optional<PrWorkItem> build_work_item(state::AppState& app, const session::SessionInfo& s) {
  std::shared_lock lock(app.database_slot->mutex);
  if (!app.database_slot->database) return std::nullopt;
  const db::Database& db = *app.database_slot->database;
  try {
    const db::Project project = db::get_project(db, s.project_id);
    auto url = accounts::git_provider::forge_origin_url(environment::GitService::open(project.path), &db);
    if (!url) return std::nullopt;
    auto info = forge::detect::detect_forge_from_url(*url);
    if (!info) return std::nullopt;
    std::optional<db::ForgeTokenRow> account;
    bool had_bound = false;
    if (project.forge_token_id) {
      if (auto bound = db::get_forge_token(db, *project.forge_token_id)) {
        had_bound = true;
        // The bound account's token goes only to its own host.
        if (git_provider::serves_host(*bound, info->hostname))
          account = bound;
      }
    }
    if (!account) {
      account = git_provider::account_for_remote(db, std::nullopt, info->hostname);
      if (account && !had_bound) {
        try {
          db::update_project_forge_token(db, project.id, account->id);
        } catch (...) {
          // The binding is a convenience; the look-up goes on without it.
        }
      }
    }
    if (!account) return std::nullopt;
    if (account_health::auth_cooldown_active(account->id)) return std::nullopt;
    PrWorkItem item;
    item.refreshable = accounts::forge_accounts::is_oauth_account(*account);
    if (item.refreshable) {
      try {
        item.token = accounts::forge_accounts::ensure_fresh_oauth_token(app, *account);
      } catch (...) {
        logger()->warn("PR refresh: token refresh failed for {}: {}", account->id, current_error_chain());
        return std::nullopt;
      }
    } else {
      item.token = account->token;
    }
    item.session_id = s.id;
    item.project_id = s.project_id;
    item.forge = *info;
    item.account_id = account->id;
    item.account_forge_type = account->forge_type;
    item.account_label = account->label;
    item.account_username = account->username;
    item.previous_state = s.pr_state;
    item.number = *s.pr_number;
    return item;
  } catch (...) {
    return std::nullopt;
  }
}

void apply_result(state::AppState& app, session::SessionManager& manager, const LookupResult& result) {
  const PrWorkItem& item = result.item;
  if (!result.info) {
    if (result.error && result.error->code() == Error::Code::ProviderAuth) {
      account_health::report_auth_failure_for_token(*app.events, item.account_id, item.account_forge_type,
                                                    item.account_label, item.refreshable, result.error->display());
    }
    return;
  }
  const forge::PullRequestInfo& pr = *result.info;
  try {
    manager.update_session_pr_and_record_if_changed(item.session_id, pr.number, pr.url, pr.state,
                                                    "pull_request_refreshed");
  } catch (...) {
    // Nothing was recorded, so nothing is announced: the interface would show a state the next
    // start does not know.
    logger()->debug("Failed to update PR for session {}: {}", item.session_id, current_error_chain());
    return;
  }
  try {
    session_services::session_ruzorivuv::update_ruzorivuv_session_pr_info_and_push(app, item.session_id, pr.number, pr.url,
                                                                        "pull_request_refreshed");
  } catch (...) {
    logger()->debug("PR refresh: store record of session {} not updated: {}", item.session_id, current_error_chain());
  }
  if (item.previous_state && *item.previous_state == pr.state) return;
  namespace ev = session_services;
  events::emit_event(*app.events, ev::kSessionsUpdated,
                     ev::SessionPrUpdatedPayload{item.session_id, pr.url, pr.number, pr.state});
  events::emit_event(*app.events, ev::kSessionPrUpdated,
                     ev::SessionPrChangedPayload{item.session_id, item.project_id, pr.url, pr.number, pr.state});
}

}  // namespace

std::vector<size_t> stamp_pr_lookup_checked_at(const db::Database& db, const std::string& checked_at,
                                               const std::vector<std::string>& ids) {
  std::vector<size_t> chunks;
  if (ids.empty()) return chunks;
  db.write([&](db::Connection& c) {
    for (size_t start = 0; start < ids.size(); start += kStampChunk) {
      const size_t n = std::min(kStampChunk, ids.size() - start);
      std::string sql = "UPDATE sessions_v2 SET pr_lookup_checked_at = ? WHERE id IN (";
      std::vector<db::SqlValue> values{checked_at};
      for (size_t i = 0; i < n; ++i) {
        sql += i ? ",?" : "?";
        values.emplace_back(ids[start + i]);
      }
      sql += ")";
      c.execute_values(sql, values);
      chunks.push_back(n);
    }
  });
  return chunks;
}

void backfill_closed_prs_for_project(state::AppState& app, const std::string& project_id,
                                     const git_provider::ForgeClientFactory& factory) {
  const std::string cutoff = format_rfc3339(std::chrono::system_clock::now() - std::chrono::seconds(604800));
  std::vector<db::SessionPrLookup> sessions;
  {
    std::shared_lock lock(app.database_slot->mutex);
    if (app.database_slot->database) {
      try {
        sessions = db::list_sessions_needing_pr_lookup(*app.database_slot->database, project_id, cutoff);
      } catch (...) {
        sessions.clear();
      }
    }
  }
  if (sessions.empty()) return;
  auto permit = app.git_provider_queue->acquire_permit();
  std::shared_ptr<forge::ForgeClient> client;
  try {
    client = git_provider::resolve_forge_client_with(app, project_id, factory);
  } catch (...) {
    logger()->debug("backfill_closed_prs_for_project: no Git provider client for project {}: {}", project_id,
                    current_error_chain());
    return;
  }
  std::vector<forge::PullRequestInfo> prs;
  try {
    prs = client->list_pull_requests(forge::PullRequestState::All);
  } catch (...) {
    logger()->warn("backfill_closed_prs_for_project: list_pull_requests(All) failed for project {}: {}", project_id,
                   current_error_chain());
    return;
  }
  try {
    session::pull_requests::auto_associate_pull_requests(app, project_id, prs);
  } catch (...) {
    logger()->warn("backfill_closed_prs_for_project: auto_associate failed for project {}: {}", project_id,
                   current_error_chain());
  }
  std::vector<std::string> ids;
  ids.reserve(sessions.size());
  for (const auto& s : sessions) ids.push_back(s.id);
  std::shared_lock lock(app.database_slot->mutex);
  if (!app.database_slot->database) return;
  try {
    stamp_pr_lookup_checked_at(*app.database_slot->database, now_rfc3339(), ids);
  } catch (...) {
    logger()->warn("backfill_closed_prs_for_project: failed to stamp checked_at for project {}: {}", project_id,
                   current_error_chain());
  }
}

void refresh_open_pull_requests(state::AppState& app, session::SessionManager& manager,
                                const git_provider::ForgeClientFactory& factory) {
  std::vector<PrWorkItem> items;
  for (const auto& s : manager.list_sessions()) {
    if (!s.pr_number || !still_open(s.pr_state)) continue;
    if (auto item = build_work_item(app, s)) items.push_back(std::move(*item));
  }
  if (items.empty()) return;
  // Every look-up at once; the answers are applied here, one at a time, as they arrive.
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<LookupResult> results;
  std::vector<std::jthread> lookups;
  lookups.reserve(items.size());
  for (const auto& item : items) {
    lookups.emplace_back([&, item] {
      LookupResult result{item, std::nullopt, std::nullopt};
      try {
        const forge::ForgeClient client = factory(item.forge, item.token, item.account_username, item.refreshable);
        result.info = client.get_pull_request(item.number);
      } catch (...) {
        result.error = to_error(std::current_exception());
      }
      {
        std::lock_guard lock(mutex);
        results.push_back(std::move(result));
      }
      arrived.notify_one();
    });
  }
  for (size_t handled = 0; handled < items.size(); ++handled) {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return !results.empty(); });
    LookupResult result = std::move(results.front());
    results.pop_front();
    lock.unlock();
    apply_result(app, manager, result);
  }
}

}  // namespace vornelith::app::pull_requests
