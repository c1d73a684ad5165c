/*
 * Keeps the live sessions in an in-memory map and mirrors their changes into rows of the
 * sessions_v2 table. Loading fills the map from rows that are neither closed nor soft-deleted;
 * creation writes the row first and then the map entry; closing and deleting mark the row and drop
 * the entry. Two locks guard this state: the database slot's mutex and the map's own. Where both
 * are held together, the slot's is taken first, and no method waits for the slot while holding the
 * map's, so new code has to keep that order to stay free of deadlock.
 */
#include "session/session_manager.hpp"

#include <fmt/format.h>
#include <git2.h>

#include <algorithm>

#include "agents/agent_pool.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "common/time.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/runtime_settings.hpp"
#include "db/session_entities.hpp"
#include "environment/git_credentials.hpp"
#include "environment/git_door.hpp"
#include "events/events.hpp"
#include "process/process_manager.hpp"
#include "session_services/session_services.hpp"
#include "environment/workspace.hpp"
#include "project_config/loading.hpp"
#include "pty/opencode_sessions.hpp"
#include "session/helpers.hpp"
#include "session/session_visibility.hpp"
#include "state/database_slot.hpp"

namespace vornelith::session {

namespace {

auto logger() { return log::get("vornelith::session"); }

// Cuts whitespace from both ends and keeps what lies between: " a b\n" has its first kept
// character at 1 and its last at 3, so substr(1, 3) gives "a b". Text that is all whitespace
// returns early, because substr would throw on npos.
std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The short name of the branch HEAD of the repository at `path` stands on, if any.
std::optional<std::string> head_branch_of(const std::filesystem::path& path) {
  // The error_code overload keeps a failing file system check from throwing; such a path counts as
  // absent.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  // libgit2 counts its initialisations, so each path out of here after this line needs its own
  // shutdown call.
  git_libgit2_init();
  git_repository* repo = nullptr;
  if (environment::git_door::open(&repo, path.c_str()) != 0) {
    git_libgit2_shutdown();
    return std::nullopt;
  }
  std::optional<std::string> branch;
  git_reference* head = nullptr;
  // A repository without a first commit fails this call, and a detached HEAD resolves to something
  // that is not a branch; both leave the result empty.
  if (git_repository_head(&head, repo) == 0) {
    // The shorthand points into the reference, so it has to be copied into the string before the
    // reference is freed.
    if (git_reference_is_branch(head)) branch = git_reference_shorthand(head);
    git_reference_free(head);
  }
  git_repository_free(repo);
  git_libgit2_shutdown();
  return branch;
}


}  // namespace

// The database slot is dereferenced without a null check throughout, so it must be a real object
// even while no database is open inside it; that state is a null `database` member. The event hub
// and the git auth lookup arrive later through their setters.
SessionManager::SessionManager(std::shared_ptr<agents::AgentPool> agents, std::shared_ptr<state::DatabaseSlot> database,
                               std::shared_ptr<Resolver> resolver, std::shared_ptr<process::ProcessManager> processes,
                               std::filesystem::path base_dir)
    : agents_(std::move(agents)),
      database_(std::move(database)),
      resolver_(std::move(resolver)),
      processes_(std::move(processes)),
      base_dir_(std::move(base_dir)) {}

void SessionManager::set_app_handle(std::shared_ptr<events::EventHub> hub) {
  std::unique_lock lock(app_mutex_);
  app_ = std::move(hub);
}

// Null until set_app_handle has run. The returned shared_ptr keeps the hub alive for the caller
// even if another one is set meanwhile.
std::shared_ptr<events::EventHub> SessionManager::get_app_handle() const {
  std::shared_lock lock(app_mutex_);
  return app_;
}

void SessionManager::set_git_auth_lookup(std::shared_ptr<environment::ProjectGitAuthLookup> lookup) {
  std::unique_lock lock(app_mutex_);
  git_auth_ = std::move(lookup);
}

// Copies the pointer under the lock and resolves after releasing it, so a slow lookup does not
// hold up the setters, and a lookup replaced in the meantime stays alive until this call is done.
// Without a lookup there is no auth.
std::optional<environment::GitRemoteAuth> SessionManager::resolve_project_git_auth(const std::string& project_id) const {
  std::shared_ptr<environment::ProjectGitAuthLookup> lookup;
  {
    std::shared_lock lock(app_mutex_);
    lookup = git_auth_;
  }
  if (!lookup) return std::nullopt;
  return session_services::git_provider::resolve_project_git_auth(*lookup, project_id);
}

// Creates the project's mutex on first request and hands the same one to later callers with that
// id. It is returned unlocked: the caller locks it, while the map's own mutex is held just for the
// lookup.
std::shared_ptr<std::mutex> SessionManager::get_project_lock(const std::string& project_id) {
  std::lock_guard lock(project_locks_mutex_);
  auto& slot = project_locks_[project_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Follows the project to its forge_token_id and on to the account. A missing database, link or
// account, and any exception on the way, all come back as no token, so callers cannot tell these
// cases apart.
std::optional<ForgeToken> SessionManager::forge_token_for_project(const std::string& project_id) const {
  std::shared_lock slot(database_->mutex);
  if (!database_->database) return std::nullopt;
  try {
    const auto project = db::get_project(*database_->database, project_id);
    if (!project.forge_token_id) return std::nullopt;
    const auto account = db::get_forge_token(*database_->database, *project.forge_token_id);
    if (!account) return std::nullopt;
    // Only a Bitbucket account with a refresh token that is more than whitespace sets this flag; a
    // stored "  " trims to empty and leaves it false.
    const bool bitbucket_oauth =
        account->forge_type == "bitbucket" && account->refresh_token && !trim(*account->refresh_token).empty();
    return ForgeToken{account->token, bitbucket_oauth, account->hostname, project.clone_url};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Returns a copy, so the caller may use it after the lock is gone, but changes to it do not reach
// the registry.
std::optional<SessionInfo> SessionManager::get_session(const std::string& session_id) const {
  std::shared_lock lock(sessions_mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::vector<SessionInfo> SessionManager::list_sessions() const {
  std::vector<SessionInfo> out;
  {
    std::shared_lock lock(sessions_mutex_);
    out.reserve(sessions_.size());
    for (const auto& [id, info] : sessions_) out.push_back(info);
  }
  // Compares the timestamps as text, which follows time as long as they share one format and
  // offset. Equal stamps keep the order in which the map yielded them. The sort works on copies,
  // after the lock is released.
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionInfo& a, const SessionInfo& b) { return a.created_at < b.created_at; });
  return out;
}

// `wanted` runs while the registry lock is held, so it must not call back into methods that take
// that lock.
std::vector<SessionPrLink> SessionManager::pr_link_snapshot(
    const std::string& project_id, const std::function<bool(std::string_view branch)>& wanted) const {
  std::vector<SessionPrLink> out;
  std::shared_lock lock(sessions_mutex_);
  for (const auto& [id, info] : sessions_) {
    if (info.project_id != project_id) continue;
    // A session qualifies by its branch or by having a PR number. One on an unwanted branch "fix"
    // with PR 12 is listed with 12 but no branch; the same session without a PR is left out.
    const bool on_wanted_branch = info.branch_name && wanted(*info.branch_name);
    if (!on_wanted_branch && !info.pr_number) continue;
    out.push_back({info.id, info.project_id, on_wanted_branch ? info.branch_name : std::nullopt, info.status,
                   info.pr_number});
  }
  return out;
}

void SessionManager::load_sessions_from_db() {
  std::shared_lock slot(database_->mutex);
  if (!database_->database) return;
  const auto& db = *database_->database;
  const auto rows = db.query(
      "SELECT id, cli_session_id, agent_config_id, agent_type, environment_id, project_id, status, model, title, "
      "branch_strategy_name, subdomain, assigned_port, domain_active, branch_name, base_branch, pr_url, pr_number, "
      "pr_state, issue_id, issue_url, issue_title, issue_tracker_type, sandboxed, created_at\n"
      "                 FROM sessions_v2 WHERE status != 'closed' AND deleted_at IS NULL ORDER BY created_at ASC");
  // Decode every row first: a row that cannot be read fails the load with the registry untouched.
  struct Loaded {
    SessionInfo info;
    // Held apart from the record, whose cli_session_id is a plain string, so that a NULL column is
    // still distinguishable from a value when the id is resolved below.
    std::optional<std::string> stored_cli;
  };
  std::vector<Loaded> loaded;
  loaded.reserve(rows.size());
  for (const auto& row : rows) {
    Loaded l;
    auto& s = l.info;
    s.id = row.get<std::string>("id");
    l.stored_cli = row.get<std::optional<std::string>>("cli_session_id");
    s.agent_config_id = row.get<std::string>("agent_config_id");
    s.agent_type = row.get<std::string>("agent_type");
    // persist_session stores an empty environment id as NULL; this turns it back into the empty
    // string.
    s.environment_id = row.get<std::optional<std::string>>("environment_id").value_or("");
    s.project_id = row.get<std::string>("project_id");
    s.status = status_from_text(row.get<std::string>("status"));
    s.model = row.get<std::optional<std::string>>("model");
    s.title = row.get<std::optional<std::string>>("title");
    s.branch_strategy_name = row.get<std::optional<std::string>>("branch_strategy_name");
    s.subdomain = row.get<std::optional<std::string>>("subdomain");
    s.assigned_port = row.get<std::optional<int32_t>>("assigned_port");
    s.domain_active = row.get<bool>("domain_active");
    s.branch_name = row.get<std::optional<std::string>>("branch_name");
    s.base_branch = row.get<std::optional<std::string>>("base_branch");
    s.pr_url = row.get<std::optional<std::string>>("pr_url");
    s.pr_number = row.get<std::optional<int64_t>>("pr_number");
    s.pr_state = row.get<std::optional<std::string>>("pr_state");
    s.issue_id = row.get<std::optional<std::string>>("issue_id");
    s.issue_url = row.get<std::optional<std::string>>("issue_url");
    s.issue_title = row.get<std::optional<std::string>>("issue_title");
    s.issue_tracker_type = row.get<std::optional<std::string>>("issue_tracker_type");
    s.sandboxed = row.get<bool>("sandboxed");
    s.created_at = row.get<std::string>("created_at");
    loaded.push_back(std::move(l));
  }

  // Held across the whole loop, so other threads do not see a half-filled registry. The slot's
  // shared lock from the top of the method is still held, which sets the lock order for the rest
  // of the class.
  std::unique_lock lock(sessions_mutex_);
  for (auto& l : loaded) {
    auto& s = l.info;
    const auto type = trim(s.agent_type);
    if (type.empty() || s.agent_type == "unknown") {
      logger()->warn("load_persisted_sessions: skipping session {} - missing or unresolvable agent_type ({:?}).", s.id,
                     s.agent_type);
      continue;
    }
    s.cli_session_id = helpers::resolve_loaded_cli_session_id(s.agent_type, s.id, l.stored_cli);
    bool backfilled = false;
    // Only a NULL branch is looked up in the worktree; an empty string stored in the column counts
    // as set and stays.
    if (!s.branch_name) {
      if (auto branch = head_branch_of(helpers::worktree_path(base_dir_, s.project_id, s.id))) {
        s.branch_name = std::move(branch);
        backfilled = true;
      }
    }
    // Replaces an entry that already has this id, so loading again refreshes it from the row.
    sessions_[s.id] = s;
    if (backfilled) {
      // The branch is already in the registry by now, so a failed write costs only the stored
      // copy: it is logged, and the column is still NULL for the next load to try again.
      try {
        db::update_session_branch_name(db, s.id, *s.branch_name);
      } catch (const std::exception& e) {
        logger()->warn("Failed to backfill branch_name for session {}: {}", s.id, e.what());
      }
    }
  }
  // Counts the whole registry, including entries that were there before this load.
  logger()->info("Loaded {} sessions from database", sessions_.size());
}

// Works on a copy taken by get_session, so the registry lock is free again before the database
// slot is consulted. An id the registry does not hold gives false, not an error.
bool SessionManager::is_session_closed(const std::string& session_id) const {
  const auto session = get_session(session_id);
  return session && session_visibility::compute_session_closed(*database_, *session);
}

// Overwrites an existing entry with the same id.
void SessionManager::insert_session(const SessionInfo& info) {
  std::unique_lock lock(sessions_mutex_);
  sessions_[info.id] = info;
}

// Hands the removed record to the caller. An unknown id yields nothing and is no error, which lets
// close_session and delete_session call this without checking first.
std::optional<SessionInfo> SessionManager::remove_session(const std::string& session_id) {
  std::unique_lock lock(sessions_mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  auto info = std::move(it->second);
  sessions_.erase(it);
  return info;
}

// ----- creation -----

SessionInfo SessionManager::create_session_inner(const NewSession& r) {
  std::optional<int32_t> port;
  std::optional<std::string> subdomain;
  // Port and subdomain are set together or not at all: a session that is no web app, or one
  // created with no database open, gets neither.
  if (r.web_app) {
    std::shared_lock slot(database_->mutex);
    if (database_->database) {
      port = db::allocate_session_port(*database_->database);
      // An empty branch name is treated like a missing one. Then the label is the first eight
      // characters of the session id: "3f2a91c07b" gives "3f2a91c0", followed by a dot and the
      // project's slug, all lowercased.
      const std::string label = r.branch_name && !r.branch_name->empty() ? helpers::branch_suffix(*r.branch_name)
                                                                          : r.session_id.substr(0, 8);
      std::string sub = label + "." + db::slugify(r.project_name);
      std::transform(sub.begin(), sub.end(), sub.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      subdomain = std::move(sub);
      logger()->info("Web app session: allocated port {} with subdomain {}", *port, *subdomain);
    }
  }
  // Needed before the record is built, since the type decides which form the CLI session id takes.
  // An unknown agent config throws here, before a row or registry entry exists.
  const auto agent_type = agents_->agent_type_of(r.agent_config_id);
  if (!agent_type) {
    throw Error::invalid_operation(
        fmt::format("Agent config '{}' is not available. Reload the agent and try again.", r.agent_config_id));
  }

  SessionInfo info;
  info.id = r.session_id;
  if (*agent_type == "claude-code" || *agent_type == "codex") {
    const auto short_sid = short_sid_for_session_id(r.session_id);
    // Where no deterministic UUID can be made, the short id itself is used.
    info.cli_session_id = deterministic_cli_session_uuid(*agent_type, short_sid).value_or(short_sid);
  } else if (*agent_type == "opencode") {
    // A sandboxed session's id is not probed here, where opencode would run unconfined: the draw
    // holds 155 random bits, and the confined spawn checks the id before the agent uses it.
    info.cli_session_id = r.sandboxed ? pty::opencode::random_session_id() : pty::opencode::generate_session_id();
  } else {
    // Other agents share the session's own id, which persist_session then stores as NULL.
    info.cli_session_id = r.session_id;
  }
  info.agent_config_id = r.agent_config_id;
  info.agent_type = *agent_type;
  info.environment_id = r.environment_id;
  info.project_id = r.project_id;
  info.status = SessionStatus::Ready;
  info.model = r.model;
  if (r.branch_name && !r.branch_name->empty()) info.title = helpers::branch_suffix(*r.branch_name);
  info.branch_strategy_name = r.branch_strategy_name;
  info.subdomain = subdomain;
  info.assigned_port = port;
  info.domain_active = false;
  info.branch_name = r.branch_name;
  info.base_branch = r.base_branch;
  info.sandboxed = r.sandboxed;
  info.created_at = now_rfc3339();

  // The row first: a session must never be listed without one.
  persist_session(info);
  // Not reached when the insert above throws, so a failed write leaves nothing in the registry.
  insert_session(info);

  // The session is already stored and listed here, so a failure is logged and creation still
  // succeeds.
  try {
    initialize_session_transactional_state(info.id);
  } catch (const std::exception& e) {
    logger()->warn("Failed to initialize transactional state for session {}: {}", info.id, e.what());
  }
  logger()->info("Created session {} (type: {})", info.id, info.agent_type);
  return info;
}

// A plain INSERT, meant for new sessions only. With no database open it returns silently and the
// session lives in memory alone. The arguments are bound by position, so a new column needs its
// name, placeholder and argument at the same place in all three lists.
void SessionManager::persist_session(const SessionInfo& s) const {
  std::shared_lock slot(database_->mutex);
  if (!database_->database) return;
  const auto now = now_rfc3339();
  // NULL stands for "no separate CLI id": with id "abc", a CLI id of "abc" or "" is stored as
  // NULL, while "xyz" is stored as it is.
  const std::optional<std::string> cli =
      s.cli_session_id.empty() || s.cli_session_id == s.id ? std::nullopt : std::optional(s.cli_session_id);
  const std::optional<std::string> env =
      s.environment_id.empty() ? std::nullopt : std::optional(s.environment_id);
  database_->database->execute(
      "INSERT INTO sessions_v2 (id, cli_session_id, agent_config_id, agent_type, environment_id,\n"
      "                 project_id, status, model, title, branch_strategy_name,\n"
      "                 subdomain, assigned_port, domain_active, branch_name, base_branch, pr_url, pr_number, "
      "pr_state,\n"
      "                 issue_id, issue_url, issue_title, issue_tracker_type, sandboxed,\n"
      "                 created_at, updated_at)\n"
      "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
      "?20, ?21, ?22, ?23, ?24, ?25)",
      s.id, cli, s.agent_config_id, s.agent_type, env, s.project_id, std::string(status_text(s.status)), s.model,
      s.title, s.branch_strategy_name, s.subdomain, s.assigned_port, s.domain_active, s.branch_name, s.base_branch,
      s.pr_url, s.pr_number, s.pr_state, s.issue_id, s.issue_url, s.issue_title, s.issue_tracker_type, s.sandboxed,
      now, now);
}

// ----- metadata -----

namespace {

// Runs `fn` with the slot's shared lock held, so `fn` must not lock the slot again. Without an
// open database it does nothing; exceptions from `fn` reach the caller. The setters below call it
// after changing the registry and releasing that lock, so if the write throws, memory keeps the
// new value.
template <class F>
void with_database(const state::DatabaseSlot& slot_ref, F&& fn) {
  std::shared_lock slot(slot_ref.mutex);
  if (!slot_ref.database) return;
  fn(*slot_ref.database);
}

}  // namespace

void SessionManager::update_session_issue(const std::string& session_id, const std::string& issue_id,
                                          const std::string& issue_url, const std::string& issue_title,
                                          const std::string& issue_tracker_type) {
  {
    std::unique_lock lock(sessions_mutex_);
    if (auto it = sessions_.find(session_id); it != sessions_.end()) {
      it->second.issue_id = issue_id;
      it->second.issue_url = issue_url;
      it->second.issue_title = issue_title;
      it->second.issue_tracker_type = issue_tracker_type;
    }
  }
  with_database(*database_, [&](const db::Database& db) {
    db::update_session_issue(db, session_id, issue_id, issue_url, issue_title, issue_tracker_type);
  });
}

// An id missing from the registry is no error: the row update is still issued, so this also
// reaches sessions that have a row but are no longer held in memory. The issue, title and base
// branch setters work the same way.
void SessionManager::update_session_branch(const std::string& session_id, const std::string& branch_name) {
  {
    std::unique_lock lock(sessions_mutex_);
    if (auto it = sessions_.find(session_id); it != sessions_.end()) it->second.branch_name = branch_name;
  }
  with_database(*database_,
                [&](const db::Database& db) { db::update_session_branch_name(db, session_id, branch_name); });
}

void SessionManager::update_session_title(const std::string& session_id, const std::string& title) {
  {
    std::unique_lock lock(sessions_mutex_);
    if (auto it = sessions_.find(session_id); it != sessions_.end()) it->second.title = title;
  }
  with_database(*database_, [&](const db::Database& db) { db::update_session_title(db, session_id, title); });
}

void SessionManager::update_session_model(const std::string& session_id, const std::string& model) {
  {
    std::unique_lock lock(sessions_mutex_);
    auto it = sessions_.find(session_id);
    // Unlike its sibling setters, this one insists on a registered session, and throws before the
    // database is touched.
    if (it == sessions_.end()) throw Error::not_found("Session not found: " + session_id);
    it->second.model = model;
  }
  with_database(*database_, [&](const db::Database& db) { db::update_session_model(db, session_id, model); });
  logger()->info("Updated session {} model to: {}", session_id, model);
}

// Passing no value clears the base branch in the registry and hands the empty value on to the row
// update.
void SessionManager::update_session_base_branch(const std::string& session_id,
                                                const std::optional<std::string>& base_branch) {
  {
    std::unique_lock lock(sessions_mutex_);
    if (auto it = sessions_.find(session_id); it != sessions_.end()) it->second.base_branch = base_branch;
  }
  with_database(*database_,
                [&](const db::Database& db) { db::update_session_base_branch(db, session_id, base_branch); });
}

// Changes the registry only; no row is written, so a later load takes the subdomain from the
// column.
void SessionManager::set_session_subdomain(const std::string& session_id, const std::string& subdomain) {
  std::unique_lock lock(sessions_mutex_);
  if (auto it = sessions_.find(session_id); it != sessions_.end()) it->second.subdomain = subdomain;
}

void SessionManager::set_session_domain_active(const std::string& session_id, bool active) {
  {
    std::unique_lock lock(sessions_mutex_);
    if (auto it = sessions_.find(session_id); it != sessions_.end()) it->second.domain_active = active;
  }
  with_database(*database_, [&](const db::Database& db) {
    db.execute("UPDATE sessions_v2 SET domain_active = ?1, updated_at = ?2 WHERE id = ?3", active, now_rfc3339(),
               session_id);
  });
  logger()->info("Set session {} domain_active to: {}", session_id, active);
}

void SessionManager::update_session_pr_and_record_if_changed(const std::string& session_id,
                                                             std::optional<int64_t> pr_number,
                                                             const std::optional<std::string>& pr_url,
                                                             const std::optional<std::string>& pr_state,
                                                             std::string_view /*reason*/) {
  // Here the row comes first, and the slot stays locked while the registry is updated, in the same
  // order as in load_sessions_from_db. If the write throws, the registry keeps its old PR fields.
  // All three values are overwritten together, so an empty one clears its field.
  std::shared_lock slot(database_->mutex);
  if (database_->database) db::update_session_pr(*database_->database, session_id, pr_url, pr_number, pr_state);
  std::unique_lock lock(sessions_mutex_);
  if (auto it = sessions_.find(session_id); it != sessions_.end()) {
    it->second.pr_url = pr_url;
    it->second.pr_number = pr_number;
    it->second.pr_state = pr_state;
  }
}

// Needs both a subdomain and a port; with either missing there is no result. An inactive domain is
// still returned, with its flag false, so callers have to check that themselves.
std::optional<SessionManager::DomainInfo> SessionManager::get_session_domain_info(const std::string& session_id) const {
  std::shared_lock lock(sessions_mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || !it->second.subdomain || !it->second.assigned_port) return std::nullopt;
  return DomainInfo{*it->second.subdomain, *it->second.assigned_port, it->second.domain_active};
}

// ----- deletion -----

void SessionManager::close_session(const std::string& session_id) {
  // The registry entry goes first, so the session is gone from memory even if the update below
  // throws. The row remains with status closed, which load_sessions_from_db filters out; an
  // unknown id changes nothing.
  remove_session(session_id);
  std::shared_lock slot(database_->mutex);
  if (!database_->database) return;
  database_->database->execute("UPDATE sessions_v2 SET status = ?1, updated_at = ?2 WHERE id = ?3",
                               std::string("closed"), now_rfc3339(), session_id);
}

// Marks the row and then drops the registry entry, returning the record as it was before. The
// result is empty, though the delete succeeded, when only the row existed.
std::optional<SessionInfo> SessionManager::delete_session(const std::string& session_id) {
  const auto before = get_session(session_id);
  {
    std::shared_lock slot(database_->mutex);
    if (database_->database) {
      const auto now = now_rfc3339();
      const auto changed = database_->database->execute(
          "UPDATE sessions_v2 SET deleted_at = ?1, updated_at = ?2 WHERE id = ?3", now, now, session_id);
      // Thrown before the registry is touched, so a session without a row keeps its entry. With no
      // database open this check is skipped and just the entry is removed.
      if (changed == 0) throw Error::not_found(fmt::format("Session not found: {}", session_id));
    }
  }
  remove_session(session_id);
  logger()->info("Soft deleted session: {}", session_id);
  return before;
}

}  // namespace vornelith::session
