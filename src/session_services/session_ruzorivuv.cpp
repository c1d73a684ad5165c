/*
 * Carries session changes into the project's bare store repository and from there to origin.
 * Mirroring a new session writes locally first and hands the push to detached work. Title and
 * pull-request updates fetch, rewrite the record and push only if it changed; that push fetches
 * again by itself. The locks on the database and session manager slots are held just while values
 * are read, not during network work. A step that fails is logged or dropped, and what depends on
 * it is skipped.
 */
#include "session_services/session_ruzorivuv.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <mutex>
#include <shared_mutex>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/session_ids.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "environment/git_credentials.hpp"
#include "session_services/session_workspace.hpp"
#include "environment/git_cli.hpp"
#include "ruzorivuv/device.hpp"
#include "ruzorivuv/fetch_reconcile.hpp"
#include "ruzorivuv/outbox.hpp"
#include "ruzorivuv/record_push.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/session_create.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/tombstones.hpp"
#include "state/database_slot.hpp"

namespace vornelith::session_services::session_ruzorivuv {

namespace stdfs = std::filesystem;
using environment::redact_url;
using environment::redact_urls_in_text;
using ruzorivuv::publish::PublishAuth;

namespace {

auto logger() { return log::get("vornelith::domain::session_ruzorivuv"); }

// An error's text as it may be logged: a clone URL inside it loses its user info.
std::string shown(const std::exception& e) { return redact_urls_in_text(e.what()); }

// Session fields that are plain strings use empty for "no value"; the store inputs use an empty
// optional, so an empty string must not pass through as a value.
std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> device_id(const state::AppState& app) {
  // The pointer handed on reaches into the slot, so the shared lock has to last until the lookup
  // returns. With no database open the lookup gets null.
  std::shared_lock lock(app.database_slot->mutex);
  return ruzorivuv::device::local_device_id_from_db(app.database_slot->database ? &*app.database_slot->database
                                                                                : nullptr);
}

// Detached work: the blocking pool when the program has one, else the calling thread.
template <class Fn>
void run_detached(const state::AppState& app, Fn&& fn) {
  // Locking the weak pointer keeps the runtime alive while the work is posted. The posted function
  // may run after the caller has returned, so it must own whatever it uses.
  if (auto runtime = app.runtime.lock()) {
    boost::asio::post(runtime->blocking(), std::forward<Fn>(fn));
  } else {
    fn();
  }
}

// The project's clone URL when the database, the project and a non-empty URL are all there.
std::optional<std::string> clone_url_or_none(const state::AppState& app, const std::string& project_id) {
  std::shared_lock lock(app.database_slot->mutex);
  if (!app.database_slot->database) return std::nullopt;
  // A failed lookup gives the same answer as a project without a URL. Callers cannot tell the two
  // apart: the push goes on without a fetch, and the fetch function returns.
  try {
    auto url = db::get_project(*app.database_slot->database, project_id).clone_url;
    if (url && !url->empty()) return url;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// One push of the session's refs; the number sent.
size_t push_meta(const stdfs::path& bare, const std::string& sid, const environment::GitRemoteAuth& auth,
                 const std::string& url) {
  return ruzorivuv::publish::push_session_meta(bare, sid, PublishAuth::for_project(auth, url));
}

// A fetch of the store; the failure text, none on success.
std::optional<std::string> fetch(const stdfs::path& bare, const std::string& url,
                                 const std::optional<environment::GitRemoteAuth>& auth) {
  // An exception becomes returned text, so callers have one failure path to handle. The text is
  // not redacted here; each caller does that before logging it.
  try {
    return ruzorivuv::bare_fetch::fetch_ruzorivuv_bare_repo(bare, url, auth);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace

void mirror_session_into_ruzorivuv(state::AppState& app, const SessionInfo& session, bool seed_published) {
  std::optional<std::string> clone_url;
  {
    // The URL is copied out inside this block so that the git work below runs without the lock.
    // device_id takes the same mutex later, so the lock must be released by then.
    std::shared_lock lock(app.database_slot->mutex);
    if (!app.database_slot->database) return;
    try {
      clone_url = db::get_project(*app.database_slot->database, session.project_id).clone_url;
    } catch (const Error& e) {
      logger()->warn("ruzorivuv mirror: db.get_project({}) failed: {}", session.project_id, e.display());
      return;
    }
  }
  if (!clone_url || clone_url->empty()) return;
  const auto home = ruzorivuv::repo_path::vornelith_home();
  auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(home, *clone_url);
  // Without a store path derived from the URL there is nowhere to write, so the session stays
  // unmirrored.
  if (!bare) {
    logger()->warn("ruzorivuv mirror: unparseable clone URL {} for session {}", redact_url(*clone_url), session.id);
    return;
  }
  const std::string sid = short_sid_for_session_id(session.id);
  ruzorivuv::session_create::CreateInputs in;
  in.session_id = session.id;
  in.title = session.title;
  in.agent_type = non_empty(session.agent_type);
  in.branch_name = session.branch_name;
  in.base_branch = session.base_branch;
  in.branch_strategy_name = session.branch_strategy_name;
  in.pr_number = session.pr_number;
  in.pr_url = session.pr_url;
  in.issue_id = session.issue_id;
  in.issue_url = session.issue_url;
  in.model = session.model;
  in.cli_session_id = non_empty(session.cli_session_id);
  in.created_at = non_empty(session.created_at);
  in.seed_published = seed_published;
  // The marker and the push both build on the mirrored session, so a failure here ends the work
  // before either is tried.
  try {
    ruzorivuv::session_create::mirror_session(*bare, in);
  } catch (const std::exception& e) {
    logger()->warn("ruzorivuv mirror failed for session {}: {}", session.id, shown(e));
    return;
  }
  // Without a device id the marker is neither written nor pushed, but the session's refs still go
  // out. A failed marker write does not stop the push either.
  auto device = device_id(app);
  if (device) {
    try {
      ruzorivuv::tombstone::write_device_known(*bare, sid, *device);
    } catch (const std::exception& e) {
      logger()->warn("ruzorivuv per-device known marker write failed for session {}: {}", session.id, shown(e));
    }
  }
  // By now the session is in the local store. Missing credentials, or a failed lookup of them,
  // only leave out the push, and nothing is logged for it.
  std::optional<environment::GitRemoteAuth> auth;
  try {
    auth = git_provider::resolve_project_git_auth(app, session.project_id);
  } catch (const std::exception&) {
    return;
  }
  if (!auth) return;
  // The work may outlive this call, so the path, ids, credentials and URL are captured by value; a
  // reference to the session or the app could dangle.
  run_detached(app, [bare = *bare, sid, session_id = session.id, device, auth = *auth, url = *clone_url] {
    try {
      size_t n = push_meta(bare, sid, auth, url);
      logger()->info("ruzorivuv eager push for session {}: {} ref(s) sent to origin", session_id, n);
    } catch (const std::exception& e) {
      logger()->debug("ruzorivuv eager push for session {} failed (will retry on next publish): {}", session_id,
                      shown(e));
    }
    // The marker has its own try block, so it is pushed even when the push of the session's refs
    // has failed.
    if (!device) return;
    try {
      ruzorivuv::tombstone::push_device_known(bare, sid, *device, PublishAuth::for_project(auth, url));
    } catch (const std::exception& e) {
      logger()->debug("ruzorivuv per-device known marker push for session {} failed (will retry on next sync): {}",
                      session_id, shown(e));
    }
  });
}

// With a clone URL the sequence is fetch, push and, if that push throws, one more fetch and push.
// Without one there is a single push and no fetch. The calls run one after another on the calling
// thread, so a slow remote holds up the caller.
void push_ruzorivuv_session_refs(state::AppState& app, const std::string& session_id, std::string_view label) {
  session_workspace::RuzorivuvPaths paths;
  try {
    paths = session_workspace::resolve_ruzorivuv_paths(app, session_id);
  } catch (const std::exception& e) {
    logger()->warn("{}: substrate ref push skipped for session {}: {}", label, session_id, shown(e));
    return;
  }
  std::shared_ptr<SessionManagerApi> manager;
  {
    // Copying the shared pointer keeps the manager alive after the lock is released, even if the
    // slot is changed meanwhile.
    std::shared_lock lock(app.session_manager->mutex);
    manager = app.session_manager->manager;
  }
  if (!manager) return;
  auto session = manager->get_session(session_id);
  if (!session) return;
  const auto url = clone_url_or_none(app, session->project_id);
  std::optional<environment::GitRemoteAuth> auth;
  try {
    auth = git_provider::resolve_project_git_auth(app, session->project_id);
  } catch (const std::exception& e) {
    logger()->warn("{}: substrate ref push auth lookup failed: {}", label, shown(e));
    return;
  }
  // A lookup that finds no credentials ends the push just as a throwing one does, but has its own
  // log message.
  if (!auth) {
    logger()->warn("{}: substrate ref push skipped; no Git provider token available", label);
    return;
  }
  const auto& bare = paths.bare_repo_path;
  const auto& sid = paths.short_sid;
  // The token goes only where the project's clone URL points; without one, nowhere.
  const std::string token_url = url.value_or("");
  if (url) {
    // A failed fetch ends the call before any push is tried.
    if (auto failure = fetch(bare, *url, auth)) {
      logger()->warn("{}: substrate pre-push fetch failed for {}: {}", label, sid, redact_urls_in_text(*failure));
      return;
    }
  }
  try {
    size_t n = push_meta(bare, sid, *auth, token_url);
    logger()->debug("{}: pushed {} substrate session ref(s) for {}", label, n, sid);
    return;
  } catch (const std::exception& e) {
    // Without a URL there is nothing to fetch from, so the first failure is final. This return
    // also guarantees that the URL dereferenced below is set.
    if (!url) {
      logger()->warn("{}: substrate session ref push failed for {}: {}", label, sid, shown(e));
      return;
    }
    logger()->warn("{}: substrate session ref push raced for {}: {}; fetching divergent refs and retrying once", label,
                   sid, shown(e));
  }
  // Reached only after a failed push. Whatever the exception was, it is treated as a race with
  // another writer: fetching brings in refs that reached origin since the first fetch, and the
  // second push starts from them.
  if (auto failure = fetch(bare, *url, auth)) {
    logger()->warn("{}: substrate post-push-failure fetch failed for {}: {}", label, sid,
                   redact_urls_in_text(*failure));
    return;
  }
  // There is no loop: a second failure is logged and the refs stay in the local store.
  try {
    size_t n = push_meta(bare, sid, *auth, token_url);
    logger()->debug("{}: pushed {} substrate session ref(s) for {} after reconcile", label, n, sid);
  } catch (const std::exception& e) {
    logger()->warn("{}: substrate session ref retry failed for {}: {}", label, sid, shown(e));
  }
}

void fetch_ruzorivuv_session_refs(state::AppState& app, const std::string& session_id, const stdfs::path& bare_repo,
                                  std::string_view label) {
  std::shared_ptr<SessionManagerApi> manager;
  {
    std::shared_lock lock(app.session_manager->mutex);
    manager = app.session_manager->manager;
  }
  if (!manager) return;
  auto session = manager->get_session(session_id);
  if (!session) return;
  auto url = clone_url_or_none(app, session->project_id);
  if (!url) return;
  std::optional<environment::GitRemoteAuth> auth;
  try {
    auth = git_provider::resolve_project_git_auth(app, session->project_id);
  } catch (const std::exception& e) {
    logger()->warn("{}: substrate pre-update fetch auth lookup failed: {}", label, shown(e));
    return;
  }
  // The caller is not told about a failure, so the update functions go on to rewrite the record
  // from what the local store holds.
  if (auto failure = fetch(bare_repo, *url, auth)) {
    logger()->warn("{}: substrate pre-update fetch failed: {}", label, redact_urls_in_text(*failure));
  }
}

void update_ruzorivuv_session_pr_info_and_push(state::AppState& app, const std::string& session_id,
                                               std::optional<int64_t> pr_number,
                                               const std::optional<std::string>& pr_url, std::string_view label) {
  session_workspace::RuzorivuvPaths paths;
  try {
    paths = session_workspace::resolve_ruzorivuv_paths(app, session_id);
  } catch (const std::exception& e) {
    logger()->debug("{}: substrate PR meta update skipped for {}: {}", label, session_id, shown(e));
    return;
  }
  // The fetch comes first so that the rewrite starts from what origin holds now, not from an older
  // local copy.
  fetch_ruzorivuv_session_refs(app, session_id, paths.bare_repo_path, label);
  bool changed = false;
  try {
    // A negative number is no pull request the store can record.
    std::optional<uint64_t> number;
    // Casting -1 to unsigned would give 18446744073709551615, so a negative number is passed on as
    // none. Zero is passed on as it is.
    if (pr_number && *pr_number >= 0) number = static_cast<uint64_t>(*pr_number);
    std::optional<std::string_view> url;
    // The view borrows the caller's string, which outlives the update call below.
    if (pr_url) url = *pr_url;
    changed = ruzorivuv::SessionMeta::update_pr_info(paths.bare_repo_path, paths.short_sid, number, url);
  } catch (const ruzorivuv::session_meta::Error& e) {
    if (e.kind() == ruzorivuv::session_meta::Error::Kind::NoMetaRef) {
      logger()->debug("{}: no substrate session meta for {}; treating PR meta update as local-only", label,
                      paths.short_sid);
    } else {
      logger()->warn("{}: failed to update substrate PR metadata for {}: {}", label, paths.short_sid, shown(e));
    }
    return;
  } catch (const std::exception& e) {
    logger()->warn("{}: substrate PR metadata update task failed for {}: {}", label, paths.short_sid, shown(e));
    return;
  }
  // An unchanged record has nothing new to send, which spares the second round of network work.
  if (changed) push_ruzorivuv_session_refs(app, session_id, label);
}

// Follows the same path as the pull-request update: resolve the store paths, fetch, rewrite, then
// push on change. The title is handed over unmodified, including an empty one.
void update_ruzorivuv_session_title_and_push(state::AppState& app, const std::string& session_id,
                                             const std::string& title, std::string_view label) {
  session_workspace::RuzorivuvPaths paths;
  try {
    paths = session_workspace::resolve_ruzorivuv_paths(app, session_id);
  } catch (const std::exception& e) {
    logger()->debug("{}: substrate title meta update skipped for {}: {}", label, session_id, shown(e));
    return;
  }
  fetch_ruzorivuv_session_refs(app, session_id, paths.bare_repo_path, label);
  bool changed = false;
  try {
    changed = ruzorivuv::SessionMeta::update_title(paths.bare_repo_path, paths.short_sid, title);
  } catch (const ruzorivuv::session_meta::Error& e) {
    if (e.kind() == ruzorivuv::session_meta::Error::Kind::NoMetaRef) {
      logger()->debug("{}: no substrate session meta for {}; treating title meta update as local-only", label,
                      paths.short_sid);
    } else {
      logger()->warn("{}: failed to update substrate title metadata for {}: {}", label, paths.short_sid, shown(e));
    }
    return;
  } catch (const std::exception& e) {
    logger()->warn("{}: substrate title metadata update task failed for {}: {}", label, paths.short_sid, shown(e));
    return;
  }
  // Every failed update has returned above, so a push happens only after a rewrite that succeeded
  // and changed the record.
  if (changed) push_ruzorivuv_session_refs(app, session_id, label);
}

}  // namespace vornelith::session_services::session_ruzorivuv
