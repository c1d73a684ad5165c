#pragma once
// The two pull-request jobs of the background tick: the closed-pull-request backfill, which links
// sessions that have a branch but no known pull request (looked up at most once a week), and the
// refresh of every session's open pull request, which records state changes and tells the
// interface of them once they are recorded.

#include <string>
#include <vector>

#include "session/forge_stand_ins.hpp"
#include "state/app_state.hpp"

namespace vornelith::session {
class SessionManager;
}

namespace vornelith::app {
// The forge and account stand-ins, under the names the background jobs use.
namespace forge = session::stand_ins::forge;
namespace account_health = session::stand_ins::account_health;
namespace account_tokens = session::stand_ins::account_tokens;
namespace git_provider = session::stand_ins::git_provider;
}  // namespace vornelith::app

namespace vornelith::app::pull_requests {

inline constexpr size_t kStampChunk = 500;

// Stamps `ids` with `checked_at`, at most 500 ids per statement, all under one hold of the write
// lock, stopping at the first failing statement (thrown). The number of ids of each statement run.
std::vector<size_t> stamp_pr_lookup_checked_at(const db::Database& db, const std::string& checked_at,
                                               const std::vector<std::string>& ids);

// Under a permit of the state's Git provider request queue.
void backfill_closed_prs_for_project(state::AppState& app, const std::string& project_id,
                                     const forge::ForgeClientFactory& factory);

// Looks up, all at once, the pull request of every session whose stored state is absent or
// "open", and applies the answers one at a time as they arrive.
void refresh_open_pull_requests(state::AppState& app, session::SessionManager& manager,
                                const forge::ForgeClientFactory& factory);

}  // namespace vornelith::app::pull_requests
