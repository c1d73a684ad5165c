#include "ruzorivuv_picker/ruzorivuv_picker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "agents/agent_pool.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/session_ids.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "db/agent_configs.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "environment/git_credentials.hpp"
#include "events/events.hpp"
#include "session_services/session_events.hpp"
#include "session_services/session_workspace.hpp"
#include "ruzorivuv/base_update.hpp"
#include "ruzorivuv/device.hpp"
#include "ruzorivuv/fetch_reconcile.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/outbox.hpp"
#include "ruzorivuv/push.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/tombstones.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "state/database_slot.hpp"

namespace vornelith::ruzorivuv_picker {

namespace stdfs = std::filesystem;
using ruzorivuv::SessionMeta;

namespace {

auto logger() { return log::get("vornelith::domain::ruzorivuv_picker"); }

constexpr std::string_view kSessionsPrefix = "refs/vornelith/sessions/";
constexpr std::string_view kTombstonePrefix = "refs/vornelith/deleted/";
constexpr std::string_view kProgressSuffix = "/base-update-progress";

// What a project's store is: its clone URL and the bare repository the URL maps to.
struct ProjectStore {
  std::string clone_url;
  stdfs::path bare;
};

std::optional<ProjectStore> resolve_store(const state::AppState& app, const std::string& project_id) {
  auto url = resolve_project_clone_url_or_none(app, project_id);
  if (!url) return std::nullopt;
  auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(), *url);
  if (!bare) {
    // The clone URL may carry a token in its user info; the text reaches the interface.
    throw Error::internal(
        fmt::format("ruzorivuv picker: unparseable clone URL {}", environment::redact_url(*url)));
  }
  return ProjectStore{*url, *bare};
}

bool tombstoned(git_repository* repo, std::string_view sid) {
  git_oid ignored;
  return git_reference_name_to_id(&ignored, repo, (std::string(kTombstonePrefix) + std::string(sid)).c_str()) == 0;
}

// An executable path that names an existing regular file (links followed; a relative path from
// the working directory).
bool usable_executable(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

std::vector<db::AgentConfig> agent_configs_or_empty(const db::Database& db) {
  try {
    return db::list_agent_configs(db);
  } catch (const std::exception& e) {
    logger()->debug("ruzorivuv picker: list agent configs failed: {}", e.what());
    return {};
  }
}

// A record is usable only under its own ref's short id (it becomes the row id, the worktree
// directory and the marker name).
void check_record_sid(const SessionMeta& meta, std::string_view ref_sid) {
  if (meta.short_sid != ref_sid) {
    throw std::runtime_error(fmt::format("meta.json names short_sid \"{}\" but lives under session {}",
                                         utf8::to_valid(meta.short_sid), ref_sid));
  }
}

// The readable, untombstoned records of the store in ascending short id order, as the record
// listing gives them, except that a record whose `short_sid` is not its ref's is left out too,
// with the listing's warning.
std::vector<SessionMeta> list_records(const stdfs::path& bare) {
  ruzorivuv::store_git::RepoPtr repo;
  if (int rc = ruzorivuv::store_git::open_exact(bare, repo); rc < 0) {
    throw std::runtime_error(
        fmt::format("failed to open bare repo {}: {}", bare.string(), ruzorivuv::store_git::message(rc)));
  }
  std::vector<std::string> sids;
  int rc = ruzorivuv::store_git::visit_ref_names(repo.get(), std::string(kSessionsPrefix) + "*/meta",
                                                 [&](std::string_view name) {
                                                   if (name.size() == kSessionsPrefix.size() + 13 + 5 &&
                                                       name.substr(0, kSessionsPrefix.size()) == kSessionsPrefix &&
                                                       name.substr(name.size() - 5) == "/meta") {
                                                     sids.emplace_back(name.substr(kSessionsPrefix.size(), 13));
                                                   }
                                                   return true;
                                                 });
  if (rc < 0) {
    throw std::runtime_error(fmt::format("references_glob failed: {}", ruzorivuv::store_git::message(rc)));
  }
  std::sort(sids.begin(), sids.end());
  sids.erase(std::unique(sids.begin(), sids.end()), sids.end());
  std::vector<SessionMeta> out;
  out.reserve(sids.size());
  for (const auto& sid : sids) {
    if (tombstoned(repo.get(), sid)) continue;
    try {
      auto meta = ruzorivuv::session_meta::load_from_repo(repo.get(), sid);
      check_record_sid(meta, sid);
      out.push_back(std::move(meta));
    } catch (const std::exception& e) {
      logger()->warn("ruzorivuv session meta {} unreadable during ref-walk; skipping: {}", utf8::to_valid(sid),
                     e.what());
    }
  }
  return out;
}

// Newest committer time in seconds over the refs the glob lists, WIP-update lines left out.
void add_ref_times(git_repository* repo, const std::string& glob,
                   const std::function<void(std::string_view, int64_t)>& note) {
  ruzorivuv::store_git::visit_refs(repo, glob, [&](git_reference* ref) {
    const char* name = git_reference_name(ref);
    if (!name) return true;
    std::string_view n(name);
    if (utf8::is_valid(n) && ruzorivuv::worktree::is_wip_update_line_ref(n)) return true;
    auto commit = environment::try_peel_to_commit(ref);
    if (commit) note(n, ruzorivuv::store_git::commit_seconds(commit.get()));
    return true;
  });
}

std::optional<double> seconds_to_ms(int64_t secs) {
  if (secs <= 0) return std::nullopt;
  return static_cast<double>(secs) * 1000.0;
}

// The same measure as last_activity_for_session for every session of the store, from one
// enumeration of the sessions' refs.
std::unordered_map<std::string, int64_t> last_activity_by_session(git_repository* repo) {
  std::unordered_map<std::string, int64_t> newest;
  add_ref_times(repo, std::string(kSessionsPrefix) + "*", [&](std::string_view name, int64_t secs) {
    std::string_view rest = name.substr(kSessionsPrefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return;
    auto& slot = newest[std::string(rest.substr(0, slash))];
    slot = std::max(slot, secs);
  });
  return newest;
}

void announce_device(const state::AppState& app, const std::string& project_id, const ProjectStore& store,
                     const std::string& sid) {
  std::optional<std::string> device;
  {
    std::shared_lock lock(app.database_slot->mutex);
    device = ruzorivuv::device::local_device_id_from_db(
        app.database_slot->database ? &*app.database_slot->database : nullptr);
  }
  if (!device) return;
  try {
    ruzorivuv::tombstone::write_device_known(store.bare, sid, *device);
  } catch (const std::exception& e) {
    logger()->warn("ruzorivuv per-device known marker write failed for opened session {}: {}", sid, e.what());
    return;
  }
  // This device deleted it once (a session deleted for good here that work made elsewhere brought
  // back): it holds it again, so the deletion of every device's copy must wait for its own.
  bool undeleted = false;
  if (ruzorivuv::tombstone::list_deleted_devices(store.bare, sid).count(*device)) {
    try {
      undeleted = ruzorivuv::tombstone::clear_device_deleted(store.bare, sid, *device);
    } catch (const std::exception& e) {
      logger()->warn("ruzorivuv per-device deleted marker clear failed for opened session {}: {}", sid, e.what());
    }
  }
  std::optional<environment::GitRemoteAuth> auth;
  try {
    auth = session_services::git_provider::resolve_project_git_auth(app, project_id);
  } catch (const std::exception&) {
    return;
  }
  if (!auth) return;  // the marker's outbox entry stays for the next drain
  auto runtime = app.runtime.lock();
  if (!runtime) return;
  boost::asio::post(runtime->blocking(), [bare = store.bare, url = store.clone_url, sid, device = *device,
                                          auth = std::move(auth), undeleted]() mutable {
    try {
      if (undeleted)
        ruzorivuv::tombstone::push_device_deleted_clear(bare, sid, device,
                                                        ruzorivuv::publish::PublishAuth::for_project(auth, url));
      ruzorivuv::tombstone::push_device_known(bare, sid, device,
                                              ruzorivuv::publish::PublishAuth::for_project(std::move(auth), url));
    } catch (const std::exception& e) {
      logger()->debug(
          "ruzorivuv per-device known marker push for opened session {} failed (will retry on next sync): {}", sid,
          environment::redact_urls_in_text(e.what()));
    }
  });
}

session_services::SessionInfo register_ruzorivuv_session(session_services::SessionManagerApi& manager, const SessionMeta& meta,
                                       const OpenRuzorivuvSessionRequest& request) {
  session_services::SessionInfo s;
  s.id = meta.short_sid;
  s.agent_type = meta.agent_type.value_or("");
  s.cli_session_id = session_services::helpers::resolve_registered_ruzorivuv_cli_session_id(s.agent_type, meta);
  s.agent_config_id = request.agent_config_id;
  s.project_id = request.project_id;
  s.status = session_services::SessionStatus::Ready;
  s.model = meta.model;
  s.title = meta.title;
  s.branch_strategy_name = meta.branch_strategy_name;
  s.branch_name = meta.branch_name;
  s.base_branch = meta.base_branch;
  s.pr_url = meta.pr_url;
  if (meta.pr_number) {
    // The row holds a signed number; a record's number past that range is not a pull request here.
    if (*meta.pr_number <= static_cast<uint64_t>(INT64_MAX)) s.pr_number = static_cast<int64_t>(*meta.pr_number);
  }
  s.issue_id = meta.issue_id;
  s.issue_url = meta.issue_url;
  s.created_at = meta.created_at.value_or(now_rfc3339());
  manager.persist_session(s);
  manager.insert_session(s);
  try {
    manager.initialize_session_transactional_state(s.id);
  } catch (const std::exception& e) {
    logger()->warn("register_ruzorivuv_session: failed to initialize tx state for {}: {}", s.id, e.what());
  }
  return s;
}

}  // namespace

// ----- launch-source key ------------------------------------------------------------------------------

LaunchSourceKey LaunchSourceKey::resolve(std::optional<int64_t> pr_number, const std::optional<std::string>& issue_id,
                                         const std::optional<std::string>& branch_name) {
  if (pr_number) return {PullRequest{*pr_number}};
  if (issue_id && !issue_id->empty()) return {Issue{*issue_id}};
  if (branch_name && !branch_name->empty()) return {Branch{*branch_name}};
  return {};
}

// ----- shared helpers ---------------------------------------------------------------------------------

std::optional<std::string> resolve_project_clone_url_or_none(const state::AppState& app,
                                                             const std::string& project_id) {
  auto db = app.database();
  db::Project project;
  try {
    project = db::get_project(db, project_id);
  } catch (const std::exception&) {
    throw Error::not_found(fmt::format("Project {} not found", project_id));
  }
  if (project.clone_url && !project.clone_url->empty()) return project.clone_url;
  return std::nullopt;
}

std::optional<stdfs::path> resolve_project_bare_repo_or_none(const state::AppState& app,
                                                             const std::string& project_id) {
  auto store = resolve_store(app, project_id);
  if (!store) return std::nullopt;
  return store->bare;
}

void fetch_ruzorivuv_refs_for_project(const state::AppState& app, const std::string& project_id,
                                      const stdfs::path& bare, std::string_view context) {
  std::optional<std::string> url;
  try {
    url = resolve_project_clone_url_or_none(app, project_id);
  } catch (const Error& e) {
    logger()->debug("{}: skipped substrate ref fetch; project lookup failed: {}", context, e.display());
    return;
  }
  if (!url) return;
  std::optional<environment::GitRemoteAuth> auth;
  try {
    auth = session_services::git_provider::resolve_project_git_auth(app, project_id);
  } catch (const std::exception& e) {
    logger()->debug("{}: skipped substrate ref fetch; auth lookup failed: {}", context, e.what());
    return;
  }
  std::optional<std::string> failure;
  try {
    failure = ruzorivuv::bare_fetch::fetch_ruzorivuv_bare_repo(bare, *url, auth);
  } catch (const std::exception& e) {
    logger()->debug("{}: substrate ref fetch task failed; using local refs: {}", context,
                    environment::redact_urls_in_text(e.what()));
    return;
  }
  if (failure) {
    logger()->debug("{}: substrate ref fetch failed; using local refs: {}", context,
                    environment::redact_urls_in_text(*failure));
  }
}

std::vector<std::string> existing_local_ids_for_meta(const SessionMeta& meta) {
  std::vector<std::string> ids{meta.short_sid};
  if (meta.session_id && !meta.session_id->empty() && *meta.session_id != meta.short_sid) {
    ids.push_back(*meta.session_id);
  }
  return ids;
}

std::optional<std::string> deleted_local_session_for_meta(const state::AppState& app, const std::string& project_id,
                                                          const SessionMeta& meta) {
  auto db = app.database();
  std::unordered_set<std::string> seen;
  for (const auto& id : existing_local_ids_for_meta(meta)) {
    if (!seen.insert(id).second) continue;
    std::optional<std::string> found;
    try {
      found = db.query_value<std::string>(
          "SELECT id FROM sessions_v2 WHERE project_id = ?1 AND id = ?2 AND deleted_at IS NOT NULL LIMIT 1",
          project_id, id);
    } catch (const Error& e) {
      throw Error::internal(fmt::format("ruzorivuv picker: lookup deleted local session {}: {}", id, e.display()));
    }
    if (found) return found;
  }
  return std::nullopt;
}

stdfs::path materialize_opened_session(const stdfs::path& bare, const std::string& short_sid) {
  try {
    return ruzorivuv::worktree::materialize_session_worktree(bare, ruzorivuv::repo_path::vornelith_home(),
                                                             short_sid);
  } catch (const ruzorivuv::worktree::Error& e) {
    throw Error::internal(fmt::format("ruzorivuv open: materialize worktree failed: {}", e.what()));
  }
}

stdfs::path materialize_opened_session_locked(state::AppState& app, const stdfs::path& bare,
                                              const std::string& short_sid) {
  auto entry = app.worktree_locks->entry(short_sid);
  std::lock_guard hold(*entry);
  return materialize_opened_session(bare, short_sid);
}

session_services::SessionResponse build_response_for(const SessionMeta& meta, state::AppState& app, const session_services::SessionInfo& session) {
  bool available = app.agent_pool->is_agent_available(session.agent_config_id, session.agent_type);
  auto info = session_services::session_workspace::materialized_session_worktree_info(app, session);
  std::optional<stdfs::path> path;
  if (info.worktree_path) path = stdfs::path(*info.worktree_path);
  return session_services::session_response::build_session_response_with_meta(session, &meta, available, path, path,
                                                             info.worktree_status, std::nullopt, false, false);
}

// ----- opening ----------------------------------------------------------------------------------------

session_services::SessionResponse open_ruzorivuv_session(state::AppState& app, const OpenRuzorivuvSessionRequest& request) {
  if (request.agent_config_id.empty()) {
    throw Error::invalid_operation("open_ruzorivuv_session: agent_config_id is required.");
  }
  const std::string& sid = request.short_sid;
  if (!is_short_sid(sid)) {
    throw Error::invalid_operation(
        fmt::format("open_ruzorivuv_session: \"{}\" is not a short session id.", utf8::to_valid(sid)));
  }
  auto store = resolve_store(app, request.project_id);
  if (!store) {
    throw Error::invalid_operation(
        "This project has no remote clone URL, so substrate sessions can't be opened against it.");
  }
  fetch_ruzorivuv_refs_for_project(app, request.project_id, store->bare, "ruzorivuv open");

  SessionMeta meta;
  try {
    meta = SessionMeta::load(store->bare, sid);
    check_record_sid(meta, sid);
  } catch (const ruzorivuv::session_meta::Error& e) {
    if (e.kind() == ruzorivuv::session_meta::Error::Kind::NoMetaRef) {
      throw Error::not_found(
          fmt::format("ruzorivuv picker: session {} not found in this project's substrate repo", sid));
    }
    throw Error::internal(fmt::format("ruzorivuv picker: load meta for {}: {}", sid, e.what()));
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("ruzorivuv picker: load meta for {}: {}", sid, e.what()));
  }

  {
    ruzorivuv::store_git::RepoPtr repo;
    if (int rc = ruzorivuv::store_git::open_exact(store->bare, repo); rc < 0) {
      throw Error::internal(fmt::format("ruzorivuv picker: re-open bare repo for tombstone check: {}",
                                        ruzorivuv::store_git::message(rc)));
    }
    if (tombstoned(repo.get(), sid)) {
      throw Error::invalid_operation(fmt::format(
          "ruzorivuv picker: session {} was deleted on another device; it can't be opened on this one.", sid));
    }
  }
  if (!meta.agent_type) {
    throw Error::invalid_operation(fmt::format(
        "open_ruzorivuv_session: session {}'s meta has no agent_type; it can't be opened on any device until the "
        "meta is repaired.",
        sid));
  }
  auto configs = agent_configs_or_empty(app.database());
  auto config = std::find_if(configs.begin(), configs.end(),
                             [&](const db::AgentConfig& c) { return c.id == request.agent_config_id; });
  if (config == configs.end()) {
    throw Error::invalid_operation(
        fmt::format("open_ruzorivuv_session: agent config {} not found", request.agent_config_id));
  }
  if (!usable_executable(config->executable_path)) {
    throw Error::invalid_operation(
        fmt::format("open_ruzorivuv_session: agent {}'s executable at {} is missing or not executable on this device.",
                    config->agent_type, config->executable_path));
  }
  if (config->agent_type != *meta.agent_type) {
    throw Error::invalid_operation(fmt::format(
        "open_ruzorivuv_session: this session uses {}, but the picked config is for {}. Pick a config of type {}.",
        *meta.agent_type, config->agent_type, *meta.agent_type));
  }

  auto ids = existing_local_ids_for_meta(meta);
  auto manager = session_services::session_manager_of(app);
  // Held from the attached-session search through registration, so that a second open of the same
  // session waits and then finds this one's session instead of inserting a second row.
  auto entry = app.worktree_locks->entry(sid);
  std::unique_lock hold(*entry);
  for (const auto& id : ids) {
    auto existing = manager->get_session(id);
    // Only a session of this project stands for the record: a fetched record's `session_id` must
    // not hand back another project's session.
    if (!existing || existing->project_id != request.project_id) continue;
    materialize_opened_session(store->bare, sid);
    hold.unlock();
    return build_response_for(meta, app, *existing);
  }
  if (auto deleted = deleted_local_session_for_meta(app, request.project_id, meta)) {
    throw Error::invalid_operation(
        fmt::format("Session {} is deleted on this device. Restore it instead of opening a second copy.", *deleted));
  }
  materialize_opened_session(store->bare, sid);
  session_services::SessionInfo session = register_ruzorivuv_session(*session_services::session_manager_of(app), meta, request);
  hold.unlock();

  announce_device(app, request.project_id, *store, sid);
  auto response = build_response_for(meta, app, session);
  std::shared_ptr<session_services::SessionManagerApi> present;
  {
    std::shared_lock lock(app.session_manager->mutex);
    present = app.session_manager->manager;
  }
  if (present) {
    std::optional<stdfs::path> dir;
    if (response.working_directory) dir = stdfs::path(*response.working_directory);
    session_services::session_workspace::run_post_create_tasks_for_new_worktree(app, *present, session, dir);
  }
  return response;
}

// ----- listings -----------------------------------------------------------------------------------------

std::optional<double> last_activity_for_session(git_repository* repo, std::string_view short_sid) {
  if (!is_short_sid(short_sid)) return std::nullopt;
  int64_t newest = 0;
  auto note = [&](std::string_view, int64_t secs) { newest = std::max(newest, secs); };
  std::string base = std::string(kSessionsPrefix) + std::string(short_sid) + "/";
  add_ref_times(repo, base + "*", note);
  add_ref_times(repo, base + "lines/*", note);
  return seconds_to_ms(newest);
}

std::vector<RuzorivuvSessionListItem> list_ruzorivuv_sessions_for_project(state::AppState& app,
                                                                          const std::string& project_id) {
  auto store = resolve_store(app, project_id);
  if (!store) return {};
  fetch_ruzorivuv_refs_for_project(app, project_id, store->bare, "ruzorivuv picker");
  std::vector<SessionMeta> metas;
  try {
    metas = list_records(store->bare);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("ruzorivuv picker: list meta refs in {}: {}", store->bare.string(), e.what()));
  }

  // The local index: live rows of the project (with their short ids) and the agent types that
  // can run here.
  std::unordered_set<std::string> local_ids;
  std::unordered_set<std::string> available_types;
  {
    auto db = app.database();
    try {
      for (const auto& row : db.query("SELECT id FROM sessions_v2 WHERE project_id = ?1 AND deleted_at IS NULL",
                                      project_id)) {
        auto id = row.get<std::string>("id");
        local_ids.insert(short_sid_for_session_id(id));
        local_ids.insert(std::move(id));
      }
    } catch (const Error& e) {
      throw Error::internal(fmt::format("ruzorivuv picker: list sessions_v2: {}", e.display()));
    }
    for (const auto& config : agent_configs_or_empty(db)) {
      if (usable_executable(config.executable_path)) available_types.insert(config.agent_type);
    }
  }

  ruzorivuv::store_git::RepoPtr repo;
  if (int rc = ruzorivuv::store_git::open_exact(store->bare, repo); rc < 0) {
    throw Error::internal(fmt::format("ruzorivuv picker: open bare repo {}: {}", store->bare.string(),
                                      ruzorivuv::store_git::message(rc)));
  }
  auto activity = last_activity_by_session(repo.get());

  std::vector<RuzorivuvSessionListItem> items;
  items.reserve(metas.size());
  for (const auto& meta : metas) {
    RuzorivuvSessionListItem item;
    item.short_sid = meta.short_sid;
    item.branch_name = meta.branch_name.value_or("");
    item.title = meta.title;
    item.agent_type = meta.agent_type;
    for (const auto& id : existing_local_ids_for_meta(meta)) {
      if (local_ids.count(id)) item.already_attached = true;
    }
    if (!item.already_attached) {
      item.local_session_id = deleted_local_session_for_meta(app, project_id, meta);
      item.locally_deleted = item.local_session_id.has_value();
    }
    item.agent_available = meta.agent_type && available_types.count(*meta.agent_type) > 0;
    auto it = activity.find(meta.short_sid);
    item.last_activity_ms = seconds_to_ms(it == activity.end() ? 0 : it->second).value_or(0);
    items.push_back(std::move(item));
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return a.last_activity_ms > b.last_activity_ms;
  });
  return items;
}

std::vector<RuzorivuvSessionMatch> list_ruzorivuv_sessions_for_launch_source(
    state::AppState& app, const std::string& project_id, std::optional<int64_t> pr_number,
    const std::optional<std::string>& issue_id, const std::optional<std::string>& branch_name) {
  auto store = resolve_store(app, project_id);
  if (!store) return {};
  fetch_ruzorivuv_refs_for_project(app, project_id, store->bare, "ruzorivuv launch-source");
  auto key = LaunchSourceKey::resolve(pr_number, issue_id, branch_name);
  if (key.is_none()) return {};
  std::vector<SessionMeta> metas;
  try {
    metas = list_records(store->bare);
  } catch (const std::exception& e) {
    throw Error::internal(
        fmt::format("ruzorivuv launch-source: list meta refs in {}: {}", store->bare.string(), e.what()));
  }
  ruzorivuv::store_git::RepoPtr repo;
  if (int rc = ruzorivuv::store_git::open_exact(store->bare, repo); rc < 0) {
    throw Error::internal(fmt::format("ruzorivuv launch-source: open bare repo {}: {}", store->bare.string(),
                                      ruzorivuv::store_git::message(rc)));
  }
  auto matches_key = [&](const SessionMeta& meta) {
    return std::visit(
        [&](const auto& k) -> bool {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, LaunchSourceKey::PullRequest>) {
            return meta.pr_number && k.number >= 0 && *meta.pr_number == static_cast<uint64_t>(k.number);
          } else if constexpr (std::is_same_v<K, LaunchSourceKey::Issue>) {
            return meta.issue_id && *meta.issue_id == k.id;
          } else if constexpr (std::is_same_v<K, LaunchSourceKey::Branch>) {
            return meta.branch_name && *meta.branch_name == k.name;
          } else {
            return false;
          }
        },
        key.kind);
  };
  std::vector<std::pair<double, RuzorivuvSessionMatch>> found;
  for (const auto& meta : metas) {
    if (!matches_key(meta)) continue;
    double activity = last_activity_for_session(repo.get(), meta.short_sid).value_or(0);
    found.emplace_back(activity, RuzorivuvSessionMatch{meta.short_sid, meta.agent_type, meta.title, meta.branch_name});
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<RuzorivuvSessionMatch> out;
  std::unordered_set<std::string> seen_types;
  for (auto& [activity, match] : found) {
    if (match.agent_type && !match.agent_type->empty() && !seen_types.insert(*match.agent_type).second) continue;
    out.push_back(std::move(match));
  }
  return out;
}

// ----- re-attaching ---------------------------------------------------------------------------------------

namespace {

std::optional<std::string> find_deleted_local_session_for_launch_source(const state::AppState& app,
                                                                        const std::string& project_id,
                                                                        const std::string& agent_config_id,
                                                                        const LaunchSourceKey& key) {
  auto db = app.database();
  if (auto* pr = std::get_if<LaunchSourceKey::PullRequest>(&key.kind)) {
    try {
      return db.query_value<std::string>(
          "SELECT id FROM sessions_v2 WHERE project_id = ?1 AND agent_config_id = ?2 AND pr_number = ?3 "
          "AND deleted_at IS NOT NULL ORDER BY deleted_at DESC LIMIT 1",
          project_id, agent_config_id, pr->number);
    } catch (const Error& e) {
      throw Error::internal(fmt::format("ruzorivuv launch-source: lookup deleted PR session: {}", e.display()));
    }
  }
  if (auto* issue = std::get_if<LaunchSourceKey::Issue>(&key.kind)) {
    try {
      return db.query_value<std::string>(
          "SELECT id FROM sessions_v2 WHERE project_id = ?1 AND agent_config_id = ?2 AND issue_id = ?3 "
          "AND deleted_at IS NOT NULL ORDER BY deleted_at DESC LIMIT 1",
          project_id, agent_config_id, issue->id);
    } catch (const Error& e) {
      throw Error::internal(fmt::format("ruzorivuv launch-source: lookup deleted issue session: {}", e.display()));
    }
  }
  if (auto* branch = std::get_if<LaunchSourceKey::Branch>(&key.kind)) {
    std::vector<db::Row> rows;
    try {
      rows = db.query(
          "SELECT id, branch_name FROM sessions_v2 WHERE project_id = ?1 AND agent_config_id = ?2 "
          "AND branch_name IS NOT NULL AND deleted_at IS NOT NULL ORDER BY deleted_at DESC",
          project_id, agent_config_id);
    } catch (const Error& e) {
      throw Error::internal(fmt::format("ruzorivuv launch-source: lookup deleted branch sessions: {}", e.display()));
    }
    for (const auto& row : rows) {
      auto name = row.get<std::string>("branch_name");
      if (name == branch->name || session_services::helpers::extract_original_branch_name(name) == branch->name) {
        return row.get<std::string>("id");
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<session_services::SessionResponse> try_attach_existing_ruzorivuv_session(state::AppState& app,
                                                                     const std::string& project_id,
                                                                     const std::string& agent_config_id,
                                                                     std::optional<int64_t> pr_number,
                                                                     const std::optional<std::string>& issue_id,
                                                                     const std::optional<std::string>& branch_name) {
  auto configs = agent_configs_or_empty(app.database());
  auto config = std::find_if(configs.begin(), configs.end(),
                             [&](const db::AgentConfig& c) { return c.id == agent_config_id; });
  if (config == configs.end()) {
    throw Error::invalid_operation(fmt::format("Agent configuration {} was not found.", agent_config_id));
  }
  std::string agent_type = config->agent_type;

  auto key = LaunchSourceKey::resolve(pr_number, issue_id, branch_name);
  if (!key.is_none()) {
    if (auto deleted = find_deleted_local_session_for_launch_source(app, project_id, agent_config_id, key)) {
      auto response = session_services::session_runtime::restore_session_for_state(app, *deleted);
      events::emit_event(*app.events, session_services::kSessionsRestored, response);
      return response;
    }
  }

  std::vector<RuzorivuvSessionMatch> matches;
  try {
    matches = list_ruzorivuv_sessions_for_launch_source(app, project_id, pr_number, issue_id, branch_name);
  } catch (const std::exception& e) {
    std::string text = e.what();
    if (auto* err = dynamic_cast<const Error*>(&e)) text = err->display();
    logger()->debug(
        "try_attach_existing_ruzorivuv_session: launch-source list failed for project {}: {}; falling through to "
        "create",
        project_id, text);
    return std::nullopt;
  }
  auto match = std::find_if(matches.begin(), matches.end(),
                            [&](const RuzorivuvSessionMatch& m) { return m.agent_type == agent_type; });
  if (match == matches.end()) return std::nullopt;
  try {
    return open_ruzorivuv_session(app, {project_id, match->short_sid, agent_config_id});
  } catch (const Error& e) {
    logger()->warn(
        "try_attach_existing_ruzorivuv_session: open failed for short_sid {} on project {}: {}; refusing to create "
        "a duplicate",
        match->short_sid, project_id, e.display());
    throw;
  }
}

// ----- base updates in progress -------------------------------------------------------------------------

std::vector<RuzorivuvBaseUpdateProgressDto> list_ruzorivuv_base_update_progress(const state::AppState& app) {
  std::vector<db::Project> projects;
  {
    auto db = app.database();
    try {
      projects = db::list_projects(db);
    } catch (const std::exception& e) {
      logger()->debug("ruzorivuv base-update progress: list projects failed: {}", e.what());
    }
  }
  auto home = ruzorivuv::repo_path::vornelith_home();
  std::vector<RuzorivuvBaseUpdateProgressDto> out;
  for (const auto& project : projects) {
    if (!project.clone_url || project.clone_url->empty()) continue;
    auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(home, *project.clone_url);
    if (!bare) continue;
    ruzorivuv::store_git::RepoPtr repo;
    if (int rc = ruzorivuv::store_git::open_exact(*bare, repo); rc < 0) {
      logger()->debug("ruzorivuv base-update progress: skip project {} (open {}: {})", project.id, bare->string(),
                      ruzorivuv::store_git::message(rc));
      continue;
    }
    std::vector<std::string> sids;
    ruzorivuv::store_git::visit_ref_names(repo.get(), "refs/vornelith/sessions/*/base-update-progress",
                                          [&](std::string_view name) {
                                            if (utf8::is_valid(name) &&
                                                name.size() == kSessionsPrefix.size() + 13 + kProgressSuffix.size() &&
                                                name.substr(0, kSessionsPrefix.size()) == kSessionsPrefix &&
                                                name.substr(name.size() - kProgressSuffix.size()) == kProgressSuffix) {
                                              sids.emplace_back(name.substr(kSessionsPrefix.size(), 13));
                                            }
                                            return true;
                                          });
    for (const auto& sid : sids) {
      if (tombstoned(repo.get(), sid)) continue;
      std::optional<ruzorivuv::base_update::ProgressSnapshot> progress;
      try {
        progress = ruzorivuv::base_update::load_progress(*bare, sid);
      } catch (const std::exception& e) {
        logger()->debug("ruzorivuv base-update progress: skip session {}: {}", sid, e.what());
        continue;
      }
      if (!progress) continue;
      std::string session_id = progress->short_sid;
      try {
        auto meta = SessionMeta::load(*bare, sid);
        if (meta.session_id) session_id = *meta.session_id;
      } catch (const std::exception&) {
      }
      RuzorivuvBaseUpdateProgressDto dto;
      dto.short_sid = progress->short_sid;
      dto.session_id = std::move(session_id);
      dto.device_id = progress->device_id;
      dto.phase = progress->remaining_commit_oids.empty() ? "completing" : "running";
      uint64_t remaining = progress->remaining_commit_oids.size();
      dto.completed = progress->total_commits > remaining ? progress->total_commits - remaining : 0;
      dto.total = progress->total_commits;
      dto.started_at_ms = progress->started_at_ms;
      out.push_back(std::move(dto));
    }
  }
  return out;
}

}  // namespace vornelith::ruzorivuv_picker
