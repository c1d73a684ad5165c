/*
 * Watches the worktrees of a project's active sessions and carries changed files that match the
 * project's copy patterns into the database and the other sessions' worktrees. A watcher event
 * goes to handle_event, which finds the owning session, announces a debounced workspace change
 * and, for a matching path, starts a timer; the copy then runs on the blocking pool.
 * ensure_watching builds a project's watcher, or extends it when called again after a session was
 * added. What pending tasks need sits in Shared, which they keep alive, while the runtime is held
 * only weakly.
 */
#include "file_sync/file_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/beneath.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/session_entities.hpp"
#include "environment/git_service.hpp"
#include "events/events.hpp"
#include "project_config/loading.hpp"
#include "project_config/project_config.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "state/app_state.hpp"
#include "state/database_slot.hpp"

namespace vornelith::file_sync {

namespace stdfs = std::filesystem;
namespace asio = boost::asio;

namespace {

auto logger() { return log::get("vornelith::file_sync"); }

// `p` is `dir` or lies below it, whole components compared.
bool within(const stdfs::path& p, const stdfs::path& dir) {
  // Both sides are normalised first, so "/w/a/../b" does not pass as below "/w/a". Equal paths
  // give "." and pass; an empty result means that no relative path exists, such as between an
  // absolute and a relative one.
  auto rel = p.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// Whether the directory holding `file` resolves inside `worktree` (a linked parent could lead
// anywhere).
bool parent_inside(const stdfs::path& file, const stdfs::path& worktree) {
  std::error_code ec;
  // Both paths are resolved on disk, so the directory must exist already; any failure to resolve
  // counts as outside.
  stdfs::path root = stdfs::canonical(worktree, ec);
  if (ec) return false;
  stdfs::path parent = stdfs::canonical(file.parent_path(), ec);
  return !ec && within(parent, root);
}

void emit(const std::shared_ptr<events::EventHub>& hub, std::string_view name, const codec::Json& payload) {
  if (hub) events::emit_event(*hub, name, payload);
}

struct Worktree {
  // within_normal compares component by component and relies on this form.
  stdfs::path path;  // lexically normal
  std::string session_id;
};

// `p` is `dir` or lies below it, both lexically normal, whole components compared: an event is
// matched against every session's worktree of the project, with no path made for it.
bool within_normal(const stdfs::path& p, const stdfs::path& dir) {
  // The first differing component decides: "/w/a/x" lies below "/w/a", while "/w/ab" does not. A
  // directory written with a trailing slash ends in an empty component, which the second test
  // accepts as the end.
  auto [d, q] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
  return d == dir.end() || (d->empty() && std::next(d) == dir.end());
}

}  // namespace

// ----- the manager -----------------------------------------------------------------------------

struct FileSyncManager::Shared {
  std::shared_ptr<state::DatabaseSlot> database;
  std::weak_ptr<runtime::Runtime> runtime;
  FileSyncOptions options;
  // Each mutex guards only the member after it, so reading the data directory or the hub never
  // waits for a change to the watcher map.
  mutable std::shared_mutex data_dir_mutex;
  std::optional<stdfs::path> data_dir;
  mutable std::shared_mutex events_mutex;
  std::shared_ptr<events::EventHub> events;
  mutable std::shared_mutex watchers_mutex;
  // Each project's watcher with what it knows (a WatchContext).
  struct Watching {
    std::shared_ptr<RecursiveWatcher> watcher;
    // Held as void because WatchContext is defined further down; ensure_watching casts it back, so
    // nothing but a WatchContext may be stored here.
    std::shared_ptr<void> context;
  };
  std::map<std::string, Watching> watchers;

  std::optional<stdfs::path> current_data_dir() const {
    std::shared_lock lock(data_dir_mutex);
    return data_dir;
  }
  // Returns an owning copy: the caller emits without holding the lock, and a hub replaced
  // meanwhile lives until that emit is done.
  std::shared_ptr<events::EventHub> current_events() const {
    std::shared_lock lock(events_mutex);
    return events;
  }
};

namespace {

// What a project's watcher knows: its patterns never change; a worktree is added when its
// session is made (under `worktrees_mutex`, as the watcher's thread reads them).
struct WatchContext {
  // Points to Shared and not to the manager, so a timer or a blocking task that outlasts the
  // manager still finds its state.
  std::shared_ptr<FileSyncManager::Shared> shared;
  std::mutex worktrees_mutex;
  std::vector<Worktree> worktrees;
  std::set<stdfs::path> watched;  // the worktrees' roots watched (one missing then is not)
  std::vector<std::string> patterns;
  std::string project_id;
  std::mutex debounce_mutex;
  // The newest deadline by session id; an entry exists only while an announcement is pending.
  std::map<std::string, std::chrono::steady_clock::time_point> debounce;
};

// Starts one timer for each change and lets only the last of a burst speak. With a debounce of 500
// ms, changes at 0 and 200 ms set the deadlines 500 and 700: the first timer finds 700 stored and
// returns, the second matches, erases the entry and emits once. Changes that never pause for that
// long keep putting the event off.
void emit_workspace_changed_debounced(const std::shared_ptr<WatchContext>& ctx, const std::string& session_id) {
  auto rt = ctx->shared->runtime.lock();
  if (!rt) return;
  auto deadline = std::chrono::steady_clock::now() + ctx->shared->options.workspace_debounce;
  {
    std::lock_guard lock(ctx->debounce_mutex);
    ctx->debounce[session_id] = deadline;
  }
  auto timer = std::make_shared<asio::steady_timer>(rt->io(), ctx->shared->options.workspace_debounce);
  // The handler holds the timer itself, since destroying a timer cancels its wait.
  timer->async_wait([ctx, session_id, deadline, timer](const boost::system::error_code& ec) {
    if (ec) return;
    {
      std::lock_guard lock(ctx->debounce_mutex);
      auto it = ctx->debounce.find(session_id);
      // A later change re-armed it: that one's task announces the burst.
      if (it == ctx->debounce.end() || it->second != deadline) return;
      ctx->debounce.erase(it);
    }
    codec::Json payload = codec::Json::object();
    payload["sessionId"] = session_id;
    emit(ctx->shared->current_events(), "session:workspace_changed", payload);
  });
}

// Reads the file, stores it, copies it to the other worktrees and announces it, in that order. It
// takes the contents as they are when it runs, not as they were at the event, so a file deleted in
// between ends the task with a debug line.
void copy_task_body(const std::shared_ptr<WatchContext>& ctx, const stdfs::path& absolute, const stdfs::path& worktree,
                    const std::string& relative, const std::string& session_id) {
  const auto& shared = ctx->shared;
  std::string error;
  std::optional<std::string> content;
  // Only a regular file of the worktree itself: a link could carry any file of the user's into
  // every other session and the database.
  if (!parent_inside(absolute, worktree)) {
    error = "the file lies outside its worktree";
  } else {
    // Opened beneath the worktree: a directory the agent swaps for a link meanwhile leads nowhere.
    try {
      content = fs::beneath::Root(worktree, fs::beneath::Links::InTree).read_regular(relative);
      if (!content) error = "no such file";
    } catch (const fs::beneath::Error& e) {
      error = e.code().message();
    }
  }
  if (!content) {
    logger()->debug("FileSyncManager: failed to read {}: {}", absolute.string(), error);
    return;
  }
  {
    std::shared_lock lock(shared->database->mutex);
    if (shared->database->database) {
      // What a sandboxed agent writes reaches no other session (nor the stored contents new
      // sessions start from): a `.env` of its own would run in theirs, unconfined. A session that
      // cannot be looked up counts as sandboxed.
      bool sandboxed = true;
      try {
        sandboxed = db::session_sandboxed(*shared->database->database, session_id).value_or(true);
      } catch (const std::exception& e) {
        logger()->warn("FileSyncManager: failed to look up session {}: {}", session_id, e.what());
      }
      if (sandboxed) {
        logger()->info("FileSyncManager: {} of sandboxed session {} stays in its worktree", relative, session_id);
        return;
      }
      // Storing comes before copying: if the row cannot be written, no worktree is changed and
      // nothing is announced.
      try {
        db::upsert_copy_pattern_file(*shared->database->database, ctx->project_id, relative,
                                     db::Blob(content->begin(), content->end()));
      } catch (const std::exception& e) {
        logger()->warn("FileSyncManager: failed to upsert {} to DB: {}", relative, e.what());
        return;
      }
    }
  }
  {
    // The lock is taken a second time, so the database is tested again: the slot may have been
    // emptied between the two blocks.
    auto data_dir = shared->current_data_dir();
    std::shared_lock lock(shared->database->mutex);
    if (shared->database->database)
      sync_db_content_to_worktrees(*shared->database->database, ctx->project_id, relative, *content, data_dir,
                                   session_id, ruzorivuv::repo_path::vornelith_home());
  }
  auto hub = shared->current_events();
  if (!hub) return;
  emit(hub, "project:files_synced", codec::Json(ctx->project_id));
  // Only the last component counts: "apps/web/.env.local" announces a changed environment,
  // "app.env" does not.
  std::string name = stdfs::path(relative).filename().string();
  if (utf8::is_valid(name) && name.size() >= 4 && name.starts_with(".env")) {
    // The tool servers' re-registration belongs to the agent tool configuration; until it lands
    // only the change is announced.
    emit(hub, "project:env_changed", codec::Json(ctx->project_id));
  }
}

// Each matching event gets its own task, without the merging done for workspace changes; a
// repeated copy of equal contents costs a read and a database write but rewrites no worktree.
void spawn_copy_task(const std::shared_ptr<WatchContext>& ctx, const stdfs::path& absolute, const stdfs::path& worktree,
                     const std::string& relative, const std::string& session_id) {
  auto rt = ctx->shared->runtime.lock();
  if (!rt) return;
  auto timer = std::make_shared<asio::steady_timer>(rt->io(), ctx->shared->options.copy_delay);
  // The handler sits in the runtime's own io context, so a strong pointer in it would let a
  // waiting copy keep the runtime alive.
  std::weak_ptr<runtime::Runtime> weak = rt;
  // A [=] capture takes only the names used in the body. The otherwise idle mention of timer is
  // what keeps it alive; without it the wait would be cancelled as soon as this function returns.
  timer->async_wait([=](const boost::system::error_code& ec) {
    (void)timer;
    if (ec) return;
    auto runtime = weak.lock();
    if (!runtime) return;
    // File and database work would hold up the io threads, so it moves to the blocking pool.
    asio::post(runtime->blocking(), [=] { copy_task_body(ctx, absolute, worktree, relative, session_id); });
  });
}

// Runs for each event from the watcher, whatever its kind. The two results are independent: a
// matching file below "dist" is copied although it announces no workspace change.
void handle_event(const std::shared_ptr<WatchContext>& ctx, const WatchEvent& event) {
  const stdfs::path path = event.path.lexically_normal();
  std::optional<Worktree> found;
  {
    std::lock_guard lock(ctx->worktrees_mutex);
    for (const auto& w : ctx->worktrees) {
      if (within_normal(path, w.path)) {
        // Copied out so that the list is unlocked before timers are made; ensure_watching may add
        // to the vector, which can move its elements.
        found = w;
        break;
      }
    }
  }
  if (!found) return;
  const Worktree* owner = &*found;
  stdfs::path rel = path.lexically_relative(owner->path);
  if (!should_ignore_workspace_change_path(rel)) emit_workspace_changed_debounced(ctx, owner->session_id);
  std::string text = rel.string();
  // The path goes on as text to the pattern match and the database, so a name that is not UTF-8 is
  // not copied.
  if (!utf8::is_valid(text)) return;
  std::replace(text.begin(), text.end(), '\\', '/');
  if (matches_copy_pattern(text, ctx->patterns)) spawn_copy_task(ctx, event.path, owner->path, text, owner->session_id);
}

// Reads the configuration from a fixed ref, not from the checked-out files. `opened` becomes true
// before the ref is read, so it tells a repository that could not be opened from one whose
// configuration is missing or broken.
project_config::ProjectConfig config_from_branch(const stdfs::path& repo_path, bool& opened) {
  opened = false;
  try {
    auto git = environment::GitService::open(repo_path.string());
    opened = true;
    auto text = git.read_file_from_ref(std::string(project_config::kConfigRef), ".vorn/project.yaml");
    if (text) return project_config::parse_project_config_yaml(*text);
  } catch (const std::exception&) {
    // Missing, unreadable or not YAML: no copy patterns.
  }
  return project_config::ProjectConfig::default_document();
}

}  // namespace

// Only stores its arguments; nothing is watched until ensure_watching is called for a project.
FileSyncManager::FileSyncManager(std::shared_ptr<state::DatabaseSlot> database, std::weak_ptr<runtime::Runtime> runtime,
                                 FileSyncOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->database = std::move(database);
  shared_->runtime = std::move(runtime);
  shared_->options = options;
}

FileSyncManager::~FileSyncManager() = default;

// The directory is looked up for each copy, so a new one also holds for watchers already running.
void FileSyncManager::set_data_dir(std::optional<stdfs::path> dir) {
  std::unique_lock lock(shared_->data_dir_mutex);
  shared_->data_dir = std::move(dir);
}

void FileSyncManager::set_app_handle(std::shared_ptr<events::EventHub> events) {
  std::unique_lock lock(shared_->events_mutex);
  shared_->events = std::move(events);
}

bool FileSyncManager::is_watching(const std::string& project_id) const {
  std::shared_lock lock(shared_->watchers_mutex);
  return shared_->watchers.count(project_id) > 0;
}

void FileSyncManager::ensure_watching(const std::string& project_id, const stdfs::path& repo_path) {
  bool opened = false;
  project_config::ProjectConfig config = config_from_branch(repo_path, opened);
  // The configuration on disk is used only when the repository cannot be opened. A repository that
  // opens but has no usable file at the ref keeps the default document.
  if (!opened) {
    try {
      config = project_config::load_project_config_or_default(repo_path);
    } catch (const std::exception& e) {
      logger()->warn("FileSyncManager: failed to load config for {}: {}", project_id, e.what());
      return;
    }
  }
  auto ctx = std::make_shared<WatchContext>();
  ctx->shared = shared_;
  ctx->project_id = project_id;
  for (const auto& p : config.copy_patterns) ctx->patterns.push_back(p.pattern);

  const stdfs::path store_home = ruzorivuv::repo_path::vornelith_home();
  {
    auto data_dir = shared_->current_data_dir();
    std::shared_lock lock(shared_->database->mutex);
    if (shared_->database->database) {
      std::vector<std::string> ids;
      try {
        // A failed listing, like a closed database, leaves no worktrees and so takes the branch
        // below that drops the project's watcher.
        ids = db::list_active_session_ids_for_project(*shared_->database->database, project_id);
      } catch (const std::exception&) {
        ids.clear();
      }
      // A session whose worktree is not on disk is left out; a later call picks it up once the
      // directory exists.
      for (const auto& id : ids)
        if (auto path = active_worktree_path_for_session(store_home, data_dir, project_id, id))
          ctx->worktrees.push_back({path->lexically_normal(), id});
    }
  }
  if (ctx->worktrees.empty()) {
    std::unique_lock lock(shared_->watchers_mutex);
    shared_->watchers.erase(project_id);
    logger()->debug("FileSyncManager: no active worktrees to watch for project {}", project_id);
    return;
  }
  // The watcher there already, when it has the same patterns and every worktree it has is still
  // active, gets the new worktrees alone: a new session would otherwise have every other
  // session's worktree walked and watched again.
  {
    std::unique_lock lock(shared_->watchers_mutex);
    if (auto it = shared_->watchers.find(project_id); it != shared_->watchers.end()) {
      auto known = std::static_pointer_cast<WatchContext>(it->second.context);
      std::lock_guard hold(known->worktrees_mutex);
      // By name, not by a walk of the one list for each of the other's: a project has hundreds.
      using Key = std::pair<std::string, std::string>;
      auto keys = [](const std::vector<Worktree>& list) {
        std::set<Key> out;
        for (const auto& w : list) out.emplace(w.path.native(), w.session_id);
        return out;
      };
      // std::includes needs sorted ranges, which the sets provide. With A and B listed, active
      // sessions A, B and C add C alone; with only A and C active, B is gone and a new watcher is
      // built below.
      const std::set<Key> active = keys(ctx->worktrees);
      const std::set<Key> listed = keys(known->worktrees);
      if (known->patterns == ctx->patterns &&
          std::includes(active.begin(), active.end(), listed.begin(), listed.end())) {
        for (const auto& w : ctx->worktrees) {
          // Listed before it is watched, so that an event arriving at once already finds its
          // owner.
          if (!listed.count({w.path.native(), w.session_id})) known->worktrees.push_back(w);
          std::error_code ec;
          // Listed and watched are tracked apart: a worktree whose watch failed earlier is listed
          // but not watched, so it is tried again here.
          if (known->watched.count(w.path) || !stdfs::exists(w.path, ec)) continue;
          try {
            it->second.watcher->watch(w.path);
            known->watched.insert(w.path);
          } catch (const std::exception& e) {
            logger()->warn("FileSyncManager: failed to watch {}: {}", w.path.string(), e.what());
          }
        }
        return;
      }
    }
  }

  // Built and filled without the map's lock, as walking large worktrees takes time; a watcher
  // already there goes on reporting until it is replaced.
  std::shared_ptr<RecursiveWatcher> watcher;
  try {
    watcher = std::make_shared<RecursiveWatcher>(
        [ctx](const WatchEvent& e) { handle_event(ctx, e); },
        [](const std::string& error) { logger()->debug("FileSyncManager: watch error: {}", error); });
  } catch (const std::exception& e) {
    logger()->warn("FileSyncManager: failed to create watcher for {}: {}", project_id, e.what());
    return;
  }
  for (const auto& w : ctx->worktrees) {
    std::error_code ec;
    if (!stdfs::exists(w.path, ec)) continue;
    try {
      watcher->watch(w.path);
      // Needs no lock: the context is not in the map yet, so no other call can reach it, and
      // handle_event does not use this set.
      ctx->watched.insert(w.path);
    } catch (const std::exception& e) {
      logger()->warn("FileSyncManager: failed to watch {}: {}", w.path.string(), e.what());
    }
  }
  Shared::Watching replaced;
  {
    std::unique_lock lock(shared_->watchers_mutex);
    auto& slot = shared_->watchers[project_id];
    // For a new project operator[] first makes an empty slot, so `replaced` is empty and the reset
    // below does nothing. Should two calls for one project get this far together, the later one's
    // watcher stays.
    replaced = std::exchange(slot, Shared::Watching{watcher, ctx});
  }
  // The old watcher stops outside the lock: its thread may be handing over an event.
  replaced.watcher.reset();
  logger()->info("FileSyncManager: watching project {} ({} worktrees, {} patterns)", project_id,
                 ctx->worktrees.size(), ctx->patterns.size());
}

// Does nothing for a project that is not watched. Copies and announcements already timed still
// run, since their handlers hold the context.
void FileSyncManager::stop_watching(const std::string& project_id) {
  // Declared outside the locked block so that the watcher is destroyed on return, after the lock
  // is released.
  Shared::Watching removed;
  {
    std::unique_lock lock(shared_->watchers_mutex);
    auto it = shared_->watchers.find(project_id);
    if (it == shared_->watchers.end()) return;
    removed = std::move(it->second);
    shared_->watchers.erase(it);
  }
  logger()->info("FileSyncManager: stopped watching project {}", project_id);
}

// Swaps the whole map out under the lock and lets the watchers end on return, unlocked. Emptying
// the map also undoes the circle in which Shared owns the contexts and each context owns Shared.
void FileSyncManager::shutdown() {
  std::map<std::string, Shared::Watching> removed;
  {
    std::unique_lock lock(shared_->watchers_mutex);
    removed.swap(shared_->watchers);
  }
  if (!removed.empty()) logger()->info("FileSyncManager: shutdown {} watchers", removed.size());
}

// ----- rules -----------------------------------------------------------------------------------

bool matches_copy_pattern(std::string_view relative_path, const std::vector<std::string>& patterns) {
  // The name is the part after the last slash, or the whole path when it has none.
  std::string_view name = relative_path.substr(relative_path.rfind('/') == std::string_view::npos
                                                   ? 0
                                                   : relative_path.rfind('/') + 1);
  // Patterns are compared literally, with no wildcards. One without a slash matches that name in
  // any directory, so ".env" covers "apps/web/.env"; one with a slash, such as "apps/.env",
  // matches that path alone.
  for (const auto& p : patterns) {
    if (p == relative_path) return true;
    if (p.find('/') == std::string::npos && p == name) return true;
  }
  return false;
}

bool should_ignore_workspace_change_path(const stdfs::path& relative_path) {
  // One whole component at any depth is enough: "packages/a/dist/x.js" is ignored,
  // "distribution/x.js" is not.
  for (const auto& c : relative_path) {
    std::string s = utf8::to_valid(c.string());
    if (s == ".git" || s == "dist" || s == ".next" || s == "target" || s == ".turbo" || s == "node_modules")
      return true;
  }
  return false;
}

std::optional<stdfs::path> active_worktree_path_for_session(const stdfs::path& store_home,
                                                            const std::optional<stdfs::path>& data_dir,
                                                            std::string_view project_id, std::string_view session_id) {
  // The store names its directories by the short id, so a full id is shortened first, while the
  // data directory's path uses the id as given.
  std::string short_id = is_short_sid(session_id) ? std::string(session_id) : short_sid_from_uuid(session_id);
  std::error_code ec;
  stdfs::path store = store_home / "w" / short_id;
  // An empty short id would make the path the "w" directory itself, hence the first test. A bare
  // directory without ".git" does not count as a worktree, and the data directory is tried
  // instead.
  if (!short_id.empty() && stdfs::is_directory(store, ec) && stdfs::exists(store / ".git", ec)) return store;
  if (data_dir) {
    stdfs::path candidate = *data_dir / "worktrees" / std::string(project_id) / std::string(session_id);
    if (stdfs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// ----- reading a file of a worktree ---------------------------------------------------------

std::optional<std::string> read_regular(const stdfs::path& file, std::string& error) {
  // O_NOFOLLOW makes the open fail when the last component is a link, and O_NONBLOCK keeps the
  // open of a pipe without a writer from hanging.
  fs::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    error = std::generic_category().message(errno);
    return std::nullopt;
  }
  struct stat st {};
  // Asked of the open descriptor and not of the path, so the file checked is the one read even if
  // the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0) {
      // A signal interrupted the read before any data came; the loop simply reads again.
      if (errno == EINTR) continue;
      error = std::generic_category().message(errno);
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// ----- writing stored contents ---------------------------------------------------------------

void sync_db_content_to_worktrees(const db::Database& db, std::string_view project_id, std::string_view file_path,
                                  std::string_view content, const std::optional<stdfs::path>& data_dir,
                                  const std::optional<std::string>& excluded_session,
                                  const std::optional<stdfs::path>& store_home) {
  std::vector<std::string> ids;
  try {
    ids = db::list_active_session_ids_for_project(db, project_id);
  } catch (const std::exception& e) {
    logger()->warn("sync_db_content_to_worktrees: failed to list sessions: {}", e.what());
    return;
  }
  // Older rows may hold any path ("../x"): only one that stays inside a worktree is written.
  try {
    db::check_copy_pattern_path(file_path);
  } catch (const std::exception& e) {
    logger()->warn("sync_db_content_to_worktrees: refusing to write {}: {}", file_path, e.what());
    return;
  }
  for (const auto& id : ids) {
    // The session the contents came from already has them.
    if (excluded_session && id == *excluded_session) continue;
    if (!data_dir) continue;
    auto worktree = active_worktree_path_for_session(store_home.value_or(ruzorivuv::repo_path::vornelith_home()),
                                                     data_dir, project_id, id);
    if (!worktree) continue;
    stdfs::path target = *worktree / stdfs::path(std::string(file_path));
    std::error_code ec;
    // Does not follow a link at the target, so a link there is refused like a directory; a missing
    // target passes and is created.
    auto st = stdfs::symlink_status(target, ec);
    if (!ec && stdfs::exists(st) && !stdfs::is_regular_file(st)) {
      logger()->warn("sync_db_content_to_worktrees: failed to write {}: not a regular file", target.string());
      continue;
    }
    std::string error;
    // Besides saving a write, this ends the echo between sessions: a copy written to B raises an
    // event there, whose own task finds A equal and stops. Without it, watched worktrees could go
    // on rewriting each other.
    if (auto existing = read_regular(target, error); existing && *existing == content) continue;
    // The directories come first because parent_inside can only resolve a parent that exists. Its
    // error is not tested here: if the parent is still missing, that check fails and the session
    // is skipped.
    stdfs::create_directories(target.parent_path(), ec);
    if (!parent_inside(target, *worktree)) {
      logger()->warn("sync_db_content_to_worktrees: failed to write {}: the directory lies outside the worktree",
                     target.string());
      continue;
    }
    try {
      // A file already there keeps its permission bits, such as 0644; a new one gets 0600,
      // readable by its owner alone.
      unsigned mode = stdfs::exists(st) ? static_cast<unsigned>(st.permissions() & stdfs::perms::all) : 0600;
      // Written beneath the worktree, through no link that leads out of it.
      fs::beneath::Root(*worktree, fs::beneath::Links::InTree)
          .write(std::string(file_path), content, {.mode = mode, .keep_mode = false, .sync = true});
      logger()->info("sync_db_content_to_worktrees: synced {} to worktree {}", file_path, id);
    } catch (const std::exception& e) {
      // A failure concerns this worktree only; the loop goes on with the remaining sessions.
      logger()->warn("sync_db_content_to_worktrees: failed to write {}: {}", target.string(), e.what());
    }
  }
}

}  // namespace vornelith::file_sync
