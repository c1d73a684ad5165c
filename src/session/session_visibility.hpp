#pragma once
// Which sessions the session list shows and how it marks them: a session's record in the store,
// closed (its published or pull-request branch is gone from the project's repository) and
// quarantined (it sits on the project's development or production branch). No rule here ever
// fails: a missing database, project, file or repository gives "not found", "not closed" or
// "not quarantined".

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "db/database.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "session/session_manager.hpp"
#include "state/app_state.hpp"

namespace vornelith::session::session_visibility {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The facts of one project, gathered once per session-list call.
struct SessionListProjectContext {
  std::filesystem::path repo_path;
  std::set<std::string> protected_branches;
  // Branch name -> whether it exists in the repository; filled by the closed rule.
  std::unordered_map<std::string, bool> branch_exists;
  bool merge_mode = false;
};

// Project id -> short session id -> the project's store records; one list call's cache.
using MetaCache = std::unordered_map<std::string, std::unordered_map<std::string, ruzorivuv::SessionMeta>>;

// The session's record in its project's store, listing each project's records once per cache.
std::optional<ruzorivuv::SessionMeta> resolve_session_meta(const SessionInfo& session, MetaCache& cache,
                                                           const db::Database* database);

// The project's context, or none when the project cannot be loaded. Logs the three lookups'
// times when together they reach 250 ms.
std::optional<SessionListProjectContext> build_project_context(const db::Database& database,
                                                               const std::string& project_id,
                                                               const Clock& clock = std::chrono::steady_clock::now);

bool compute_session_closed_from_context(const SessionInfo& session,
                                         const std::optional<std::string>& last_published_checkpoint_id,
                                         SessionListProjectContext& context);

// The single-session forms, reading the database only under the slot's read lock.
bool compute_session_closed(const state::DatabaseSlot& database, const SessionInfo& session);
bool compute_session_closed(const state::AppState& app, const SessionInfo& session);
bool compute_session_quarantined(const state::DatabaseSlot& database, const SessionInfo& session);
bool compute_session_quarantined(const state::AppState& app, const SessionInfo& session);

}  // namespace vornelith::session::session_visibility
