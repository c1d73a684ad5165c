#pragma once
// The two pull-request jobs of the background tick: the closed-pull-request backfill, which links
// sessions that have a branch but no known pull request (looked up at most once a week), and the
// refresh of every session's open pull request, which records state changes and tells the
// interface of them once they are recorded.

#include <string>
#include <vector>

#include "accounts/forge_clients.hpp"
#include "forge/types.hpp"
#include "state/app_state.hpp"

namespace vornelith::session {
class SessionManager;
}

namespace vornelith::app {
// The forge clients and the accounts, under the names the background jobs use.
namespace forge = vornelith::forge;
namespace account_health = accounts::account_health;
namespace git_provider = accounts::git_provider;
}  // namespace vornelith::app

namespace vornelith::app::pull_requests {

inline constexpr size_t kStampChunk = 500;

// Stamps `ids` with `checked_at`, at most 500 ids per statement, all under one hold of the write
// lock, stopping at the first failing statement (thrown). The number of ids of each statement run.
std::vector<size_t> stamp_pr_lookup_checked_at(const db::Database& db, const std::string& checked_at,
                                               const std::vector<std::string>& ids);

// Under a permit of the state's Git provider request queue.
void backfill_closed_prs_for_project(state::AppState& app, const std::string& project_id,
                                     const git_provider::ForgeClientFactory& factory);

// Looks up, all at once, the pull request of every session whose stored state is absent or open
// (GitLab's "opened" too), and applies the answers one at a time as they arrive.
void refresh_open_pull_requests(state::AppState& app, session::SessionManager& manager,
                                const git_provider::ForgeClientFactory& factory);

}  // namespace vornelith::app::pull_requests
