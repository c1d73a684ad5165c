/*
 * Connects callers to the session manager held in the application state: one lookup throws when
 * the slot is empty, and thin forwards reach the manager's restore and post-create tasks. The
 * interface's own bodies here throw, and apply only where a concrete manager does not override
 * them. The remaining functions choose a conversation id for a store session, recover a branch
 * name from its deleted form and find a project's git credentials.
 */
#include "session_services/session_services.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/session_ids.hpp"
#include "common/time.hpp"
#include "db/project_entities.hpp"
#include "db/sqlite.hpp"
#include "environment/git_credentials.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "session_services/session_workspace.hpp"

namespace vornelith::session_services {

namespace {

std::string trimmed(std::string_view text) {
  // Text made only of whitespace moves b up to e and gives an empty string. The casts matter
  // because std::isspace is undefined for negative char values, which bytes outside ASCII can be.
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace

// ----- session manager ---------------------------------------------------------------------------------

std::filesystem::path SessionManagerApi::project_path_for_session(const std::string& session_id) const {
  throw Error::internal(fmt::format("project path of session {} unavailable", session_id));
}

std::shared_ptr<SessionManagerApi> session_manager_of(const state::AppState& app) {
  std::shared_lock lock(app.session_manager->mutex);
  if (!app.session_manager->manager) throw Error::internal("Session manager not initialized");
  // The returned copy shares ownership, so the manager stays usable after the lock is released.
  return app.session_manager->manager;
}

// ----- helpers -------------------------------------------------------------------------------------

namespace helpers {

std::string resolve_registered_ruzorivuv_cli_session_id(std::string_view agent_type,
                                                        const ruzorivuv::SessionMeta& meta) {
  if (agent_type == "codex") {
    if (meta.cli_session_id) {
      std::string t = trimmed(*meta.cli_session_id);
      // A blank id is not a UUID, so this one test also sends empty text on to the derived id.
      if (is_uuid(t)) return t;
    }
    // When no id can be derived, codex gets an empty string, whereas the other agents fall back to
    // the short sid.
    return deterministic_cli_session_uuid(agent_type, meta.short_sid).value_or("");
  }
  if (agent_type == "claude-code") {
    return deterministic_cli_session_uuid(agent_type, meta.short_sid).value_or(meta.short_sid);
  }
  if (meta.cli_session_id) {
    std::string t = trimmed(*meta.cli_session_id);
    if (!t.empty()) return t;
  }
  return meta.short_sid;
}

std::optional<std::string> extract_original_branch_name(std::string_view branch) {
  constexpr std::string_view kPrefix = "vornelith/deleted/";
  // substr cuts its count to the text's length, so a branch shorter than the prefix simply
  // compares unequal.
  if (branch.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = branch.substr(kPrefix.size());
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // "vornelith/deleted/1712/feature/x" has four digits and then a slash, and gives "feature/x";
  // later slashes belong to the name. Without digits, without the slash or with nothing after it,
  // the result is none.
  if (digits == 0 || digits >= rest.size() || rest[digits] != '/' || digits + 1 == rest.size()) return std::nullopt;
  return std::string(rest.substr(digits + 1));
}

}  // namespace helpers

// ----- session workspace ---------------------------------------------------------------------------

namespace session_workspace {

void run_post_create_tasks_for_new_worktree(state::AppState& app, SessionManagerApi& manager,
                                            const SessionInfo& session,
                                            const std::optional<std::filesystem::path>& worktree) {
  manager.run_post_create_tasks_for_new_worktree(app, session, worktree);
}

}  // namespace session_workspace

// ----- session runtime ---------------------------------------------------------------------------

SessionResponse SessionManagerApi::restore_deleted_session(state::AppState&, const std::string&) {
  throw Error::internal("Session restore not available");
}

namespace session_runtime {

SessionResponse restore_session_for_state(state::AppState& app, const std::string& session_id) {
  // The temporary shared pointer lives until the full expression ends, so the manager cannot be
  // destroyed during the restore.
  return session_manager_of(app)->restore_deleted_session(app, session_id);
}

}  // namespace session_runtime

// ----- provider accounts ----------------------------------------------------------------------------

namespace git_provider {

std::optional<environment::GitRemoteAuth> resolve_project_git_auth(const state::AppState& app,
                                                                   const std::string& project_id) {
  // The state's pointer must be set, since it is dereferenced here; an empty lookup behind it is
  // handled by the other overload.
  return resolve_project_git_auth(*app.project_git_auth, project_id);
}

std::optional<environment::GitRemoteAuth> resolve_project_git_auth(const environment::ProjectGitAuthLookup& lookup,
                                                                   const std::string& project_id) {
  if (!lookup) return std::nullopt;
  return lookup(project_id);
}

}  // namespace git_provider

}  // namespace vornelith::session_services
