#include "session_services/session_workspace.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/environments.hpp"
#include "db/project_entities.hpp"
#include "environment/git_cli.hpp"
#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/worktree_error.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "session_services/sandboxed_launch.hpp"

namespace vornelith::session_services::session_workspace {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::domain::session_workspace"); }

std::mutex& materializer_mutex() {
  static std::mutex m;
  return m;
}
Materializer& materializer_slot() {
  static Materializer m;
  return m;
}

stdfs::path materialize(const stdfs::path& bare, const stdfs::path& home, const std::string& sid) {
  Materializer custom;
  {
    std::lock_guard lock(materializer_mutex());
    custom = materializer_slot();
  }
  if (custom) return custom(bare, home, sid);
  return ruzorivuv::worktree::materialize_session_worktree(bare, home, sid);
}

bool no_session_refs(const std::exception& e) {
  auto* w = dynamic_cast<const ruzorivuv::worktree::Error*>(&e);
  return w && w->kind() == ruzorivuv::worktree::Error::Kind::NoRuzorivuvRefs;
}

// A small file's text without its trailing white space; none when it cannot be read (or is no
// regular file: a pipe there is not waited on).
std::optional<std::string> read_small_file(const stdfs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.emplace();
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || text->size() > (size_t(1) << 20)) {
        text.reset();
        break;
      }
      text->append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (text) text->erase(text->find_last_not_of(" \t\r\n") + 1);
  return text;
}

// The symbolic target of HEAD of the checkout at `path`, and the common git directory that holds
// its refs; none when it is no repository, has no HEAD or HEAD is detached. Read from git's files
// (the ".git" directory, or the administration directory a ".git" file names): opening the
// repository for this reads every configuration file first, and the tools ask it on every call.
struct SymbolicHead {
  std::string target;
  stdfs::path common;
};
std::optional<SymbolicHead> symbolic_head_of(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path gitdir = path / ".git";
  // A session's worktree: its git directory is the store's entry the program recorded, whatever
  // its links say now (where they lead is not looked at).
  const auto record = environment::git_door::session_record_of(path);
  const auto type = record ? stdfs::symlink_status(gitdir, ec).type() : stdfs::status(gitdir, ec).type();
  if (record) {
    if (type == stdfs::file_type::not_found || type == stdfs::file_type::none) return std::nullopt;
    gitdir = record->store / "worktrees" / record->short_sid;
  } else if (type == stdfs::file_type::regular) {
    auto link = read_small_file(gitdir);
    constexpr std::string_view kPrefix = "gitdir:";
    if (!link || link->rfind(kPrefix, 0) != 0) return std::nullopt;
    const size_t start = link->find_first_not_of(" \t", kPrefix.size());
    if (start == std::string::npos) return std::nullopt;
    stdfs::path target = link->substr(start);
    gitdir = target.is_relative() ? path / target : target;
  } else if (type != stdfs::file_type::directory) {
    return std::nullopt;
  }
  // As for a repository that opens: the common directory holds the objects and refs.
  stdfs::path common = gitdir;
  if (record) {
    common = record->store;
  } else if (auto named = read_small_file(gitdir / "commondir"); named && !named->empty()) {
    common = stdfs::path(*named).is_relative() ? gitdir / *named : stdfs::path(*named);
  }
  if (!stdfs::is_directory(common / "objects", ec) || !stdfs::is_directory(common / "refs", ec)) return std::nullopt;
  auto head = read_small_file(gitdir / "HEAD");
  constexpr std::string_view kRef = "ref: ";
  if (!head || head->rfind(kRef, 0) != 0 || head->size() == kRef.size()) return std::nullopt;
  return SymbolicHead{head->substr(kRef.size()), common};
}

std::optional<std::string> symbolic_head(const stdfs::path& path) {
  auto head = symbolic_head_of(path);
  if (!head) return std::nullopt;
  return head->target;
}

// The session's newest checkpoint the store still holds: of its lines, its published ref and its
// checkpoints' payload refs (named after them), the commit last made; none when none is left.
std::optional<std::string> last_checkpoint(git_repository* store, const stdfs::path& common, const std::string& sid) {
  std::vector<git_oid> candidates;
  // Each ref's target, or (`named`) the commit its last name part names.
  auto targets_of = [&](git_repository* repo, const std::string& glob, bool named) {
    git_reference_iterator* raw_it = nullptr;
    if (git_reference_iterator_glob_new(&raw_it, repo, glob.c_str()) != 0) return;
    environment::ReferenceIteratorPtr it(raw_it);
    git_reference* ref = nullptr;
    while (git_reference_next(&ref, it.get()) == 0) {
      environment::ReferencePtr owned(ref);
      const std::string_view name = git_reference_name(ref);
      const std::string_view leaf = name.substr(name.rfind('/') + 1);
      git_oid id{};
      if (!named) {
        if (const git_oid* target = git_reference_target(ref)) candidates.push_back(*target);
      } else if (leaf.size() == GIT_OID_HEXSZ && git_oid_fromstrn(&id, leaf.data(), leaf.size()) == 0) {
        candidates.push_back(id);
      }
    }
  };
  const std::string prefix = "refs/vornelith/sessions/" + sid + "/";
  targets_of(store, prefix + "lines/*", false);
  targets_of(store, prefix + "published", false);
  git_repository* raw = nullptr;
  if (git_repository_open_bare(&raw, ruzorivuv::vorn::payload_repository_dir(common).c_str()) == 0) {
    environment::RepoPtr payloads(raw);
    targets_of(payloads.get(), prefix + "payloads/*", true);
  }
  std::optional<std::pair<int64_t, std::string>> newest;
  for (const auto& id : candidates) {
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, store, &id) != 0) continue;
    environment::CommitPtr commit(c);
    const int64_t when = git_commit_time(c);
    if (!newest || when > newest->first) newest.emplace(when, environment::oid_to_hex(id));
  }
  if (!newest) return std::nullopt;
  return newest->second;
}

// A session's worktree standing on a line the store no longer holds (deleted outside the program,
// its HEAD naming it still): refused with what happened and the way back, never a git error of a
// ref not found.
void refuse_missing_line(const stdfs::path& location, const std::string& sid) {
  const auto head = symbolic_head_of(location);
  if (!head) return;
  // A loose ref (what the program keeps its sessions' refs as): there, without opening the store,
  // which the tools ask on every call.
  if (::access((head->common / head->target).c_str(), F_OK) == 0) return;
  git_repository* raw = nullptr;
  if (git_repository_open_bare(&raw, head->common.c_str()) != 0) return;
  environment::RepoPtr store(raw);
  git_reference* ref = nullptr;
  const int rc = git_reference_lookup(&ref, store.get(), head->target.c_str());
  git_reference_free(ref);
  if (rc != GIT_ENOTFOUND) return;
  const std::string meta = "refs/vornelith/sessions/" + sid + "/meta";
  git_oid record{};
  const bool has_record = git_reference_name_to_id(&record, store.get(), meta.c_str()) == 0;
  const auto checkpoint = last_checkpoint(store.get(), head->common, sid);
  std::string text = fmt::format(
      "The line {} of session {} is no longer in the store {} (deleted outside the program); the session's worktree "
      "stands on it. ",
      head->target, sid, utf8::to_valid(head->common.string()));
  text += has_record ? fmt::format("Its record {} remains", meta) : std::string("Its record is gone too");
  if (checkpoint) {
    text += fmt::format(
        ", and its last checkpoint is {}. Put the line back at that checkpoint, as the program's own git may "
        "(the store refuses other ref changes): VORNELITH_GIT_SHIM_INVOKED=1 git --git-dir {} update-ref {} {}",
        *checkpoint, utf8::to_valid(head->common.string()), head->target, *checkpoint);
  } else {
    text += ", and no checkpoint of it is left in the store: delete the session";
  }
  throw Error::invalid_operation(text);
}

// A directory with a ".git" entry whose metadata can be read.
bool has_git_entry(const stdfs::path& dir) {
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return false;
  (void)stdfs::symlink_status(dir / ".git", ec);
  return !ec;
}

enum class Found { Nothing, Line, Review };

Found inspect(const stdfs::path& location, const std::string& sid) {
  if (!has_git_entry(location)) return Found::Nothing;
  if (is_ruzorivuv_session_line_worktree(location, sid)) return Found::Line;
  if (is_review_worktree_path(location, sid)) return Found::Review;
  return Found::Nothing;
}

std::string path_text(const stdfs::path& p) { return utf8::to_valid(p.string()); }

std::shared_ptr<SessionManagerApi> manager_or_null(const state::AppState& app) {
  std::shared_lock lock(app.session_manager->mutex);
  return app.session_manager->manager;
}

}  // namespace

Materializer set_materializer(Materializer materializer) {
  std::lock_guard lock(materializer_mutex());
  return std::exchange(materializer_slot(), std::move(materializer));
}

stdfs::path worktree_location(const stdfs::path& home, std::string_view short_sid) {
  return home / "w" / std::string(short_sid);
}

bool is_ruzorivuv_session_line_worktree(const stdfs::path& path, std::string_view short_sid) {
  auto head = symbolic_head(path);
  if (!head) return false;
  std::string prefix = fmt::format("refs/vornelith/sessions/{}/lines/", short_sid);
  return head->compare(0, prefix.size(), prefix) == 0;
}

bool is_review_worktree_path(const stdfs::path& path, std::string_view short_sid) {
  auto head = symbolic_head(path);
  return head && *head == fmt::format("refs/vornelith/reviews/{}/at", short_sid);
}

bool is_pr_only_review_worktree_for_session_id(std::string_view session_id) {
  std::string sid = short_sid_for_session_id(session_id);
  return is_review_worktree_path(worktree_location(ruzorivuv::repo_path::vornelith_home(), sid), sid);
}

std::optional<stdfs::path> existing_session_worktree_path(const stdfs::path& home, const SessionInfo& session,
                                                          const ruzorivuv::SessionMeta* record) {
  std::string sid = record && !record->short_sid.empty() ? record->short_sid : short_sid_for_session_id(session.id);
  auto candidate = worktree_location(home, sid);
  if (!has_git_entry(candidate)) return std::nullopt;
  if (is_ruzorivuv_session_line_worktree(candidate, sid)) return candidate;
  if (session.pr_number && is_review_worktree_path(candidate, sid)) return candidate;
  return std::nullopt;
}

SessionWorktreeInfo resolve_session_worktree_info(const SessionInfo& session) {
  SessionWorktreeInfo info;
  if (auto path = existing_session_worktree_path(ruzorivuv::repo_path::vornelith_home(), session, nullptr)) {
    info.worktree_path = path_text(*path);
  }
  return info;
}

std::optional<stdfs::path> ensure_ruzorivuv_worktree(state::AppState& app, const std::string& session_id,
                                                     const std::optional<std::string>& clone_url) {
  const auto home = ruzorivuv::repo_path::vornelith_home();
  const std::string sid = short_sid_for_session_id(session_id);
  if (auto manager = manager_or_null(app)) {
    manager->maybe_spawn_recording_payload_migration(home, clone_url, sid);
  }
  const auto location = worktree_location(home, sid);
  switch (inspect(location, sid)) {
    case Found::Line: return location;
    case Found::Review: return std::nullopt;
    case Found::Nothing: break;
  }
  if (!clone_url || clone_url->empty()) return std::nullopt;
  auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(home, *clone_url);
  if (!bare) return std::nullopt;

  auto entry = app.worktree_locks->entry(sid);
  std::lock_guard hold(*entry);
  // A caller that waited here finds the worktree the one before it made.
  switch (inspect(location, sid)) {
    case Found::Line: return location;
    case Found::Review: return std::nullopt;
    case Found::Nothing: break;
  }
  stdfs::path made;
  try {
    made = materialize(*bare, home, sid);
  } catch (const std::exception& e) {
    if (no_session_refs(e)) return std::nullopt;
    throw Error::internal(fmt::format("materialize_session_worktree failed: {}", e.what()));
  }
  // A sandboxed session's worktree holds what an agent wrote (a fork's, one fetched from another
  // device): recorded for the store's hooks before anyone's git runs there, not at its agent's start.
  if (auto manager = manager_or_null(app)) {
    if (auto session = manager->get_session(session_id); session && session->sandboxed) {
      try {
        sandboxed_launch::record_sandboxed_worktree(app, session_id);
      } catch (const std::exception& e) {
        logger()->warn("Session {}: its worktree is not recorded as sandboxed for the store's hooks: {}", session_id,
                       e.what());
      }
    }
  }
  return made;
}

namespace {

constexpr const char* kReviewOnly =
    "This is a review-only pull request session. Checkpoints are not available until the work is opened as a full "
    "session.";

// The session's project and its clone URL; a session or project that does not exist is not_found.
std::pair<std::string, std::optional<std::string>> session_project_clone_url(state::AppState& app,
                                                                            const std::string& session_id) {
  auto session = session_manager_of(app)->get_session(session_id);
  if (!session) throw Error::not_found(fmt::format("Session {} not found", session_id));
  auto db = app.database();
  try {
    return {session->project_id, db::get_project(db, session->project_id).clone_url};
  } catch (const std::exception&) {
    throw Error::not_found(fmt::format("Project {} not found", session->project_id));
  }
}

std::optional<stdfs::path> line_or_refuse(const stdfs::path& location, const std::string& sid) {
  switch (inspect(location, sid)) {
    case Found::Line:
      refuse_missing_line(location, sid);
      return location;
    case Found::Review: throw Error::invalid_operation(kReviewOnly);
    case Found::Nothing: break;
  }
  return std::nullopt;
}

}  // namespace

stdfs::path require_ruzorivuv_worktree(state::AppState& app, const std::string& session_id) {
  const auto home = ruzorivuv::repo_path::vornelith_home();
  const std::string sid = short_sid_for_session_id(session_id);
  const auto location = worktree_location(home, sid);
  if (auto found = line_or_refuse(location, sid)) return *found;

  auto entry = app.worktree_locks->entry(sid);
  std::lock_guard hold(*entry);
  if (auto found = line_or_refuse(location, sid)) return *found;

  const auto [project_id, clone_url] = session_project_clone_url(app, session_id);
  if (!clone_url || clone_url->empty()) {
    throw Error::not_found(
        fmt::format("Project {} has no clone URL; substrate worktree cannot be materialized", project_id));
  }
  auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(home, *clone_url);
  if (!bare) throw Error::not_found(fmt::format("Unparseable clone URL for project {}", project_id));
  try {
    return materialize(*bare, home, sid);
  } catch (const std::exception& e) {
    if (no_session_refs(e)) {
      throw Error::not_found(fmt::format("Session {} has no substrate refs on this device", session_id));
    }
    throw Error::internal(fmt::format("ruzorivuv worktree materialize failed: {}", e.what()));
  }
}

SessionWorktreeInfo materialized_session_worktree_info(state::AppState& app, const SessionInfo& session) {
  std::optional<std::string> clone_url;
  try {
    clone_url = db::get_project(app.database(), session.project_id).clone_url;
  } catch (const std::exception&) {
    // No database or no project: nothing to materialize from; what exists is still reported.
  }
  try {
    ensure_ruzorivuv_worktree(app, session.id, clone_url);
  } catch (const std::exception& e) {
    logger()->warn("session {}: worktree materialization during response build failed: {}", session.id,
                   environment::redact_urls_in_text(e.what()));
  }
  return resolve_session_worktree_info(session);
}

stdfs::path resolve_session_process_worktree(state::AppState& app, const SessionInfo& session,
                                             const std::optional<std::string>& clone_url) {
  if (auto path = existing_session_worktree_path(ruzorivuv::repo_path::vornelith_home(), session, nullptr)) {
    return *path;
  }
  if (auto path = ensure_ruzorivuv_worktree(app, session.id, clone_url)) return *path;
  throw Error::internal(fmt::format("Workspace not found for session {}", session.id));
}

RuzorivuvPaths resolve_ruzorivuv_paths(state::AppState& app, const std::string& session_id) {
  auto session = session_manager_of(app)->get_session(session_id);
  if (!session) throw Error::not_found(fmt::format("Session not found: {}", session_id));
  auto db = app.database();
  std::optional<std::string> clone_url;
  try {
    clone_url = db::get_project(db, session->project_id).clone_url;
  } catch (const std::exception&) {
  }
  if (!clone_url) {
    throw Error::invalid_operation(
        "This session's project has no remote clone URL, so the substrate cherry-pick merge can't run against it.");
  }
  const auto home = ruzorivuv::repo_path::vornelith_home();
  auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(home, *clone_url);
  if (!bare) {
    throw Error::internal(
        fmt::format("ruzorivuv paths: unparseable clone URL {}", environment::redact_url(*clone_url)));
  }
  const std::string sid = short_sid_for_session_id(session_id);
  return {*bare, worktree_location(home, sid), sid};
}

std::optional<std::string> env_worktree_path(const db::Database& db, const std::string& environment_id) {
  try {
    return db::get_environment(db, environment_id).worktree_path;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> ensure_session_worktree_path(state::AppState& app, const std::string& session_id) {
  const auto clone_url = session_project_clone_url(app, session_id).second;
  if (!clone_url || clone_url->empty()) return std::nullopt;
  auto path = ensure_ruzorivuv_worktree(app, session_id, clone_url);
  if (!path) return std::nullopt;
  return path_text(*path);
}

}  // namespace vornelith::session_services::session_workspace
