#include "app/background_tick.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "app/config_sync.hpp"
#include "app/deletion_aggregation.hpp"
#include "app/pull_request_refresh.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "accounts/forge_accounts.hpp"
#include "events/events.hpp"
#include "projects/project_fetch_status.hpp"
#include "session_services/session_events.hpp"
#include "environment/git_events.hpp"
#include "environment/git_service.hpp"
#include "forge/detect.hpp"
#include "events/payloads.hpp"
#include "project_config/loading.hpp"
#include "session/helpers.hpp"
#include "session/session_manager.hpp"
#include "state/database_slot.hpp"
#include "workspace/base_update.hpp"

namespace vornelith::app {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

auto logger() { return log::get("vornelith::app"); }

class SystemTickClock final : public TickClock {
 public:
  TickTime now() override { return std::chrono::steady_clock::now(); }
  bool sleep_until(TickTime deadline, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

// Whether a base update of the session is under way: its run has started and has not ended
// (blocked counts as under way). A run whose lock is held is working now.
bool base_update_running(const state::AppState& app, const std::string& session_id) {
  auto run = workspace::base_update::get_run_for_read(app, workspace::base_update::registry_key(session_id));
  if (!run) return false;
  std::unique_lock lock(run->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return true;
  using Kind = workspace::base_update::BaseUpdatePhase::Kind;
  const Kind kind = run->run.phase.kind;
  return kind == Kind::PreStart || kind == Kind::Running || kind == Kind::Blocked || run->run.task_running;
}

std::shared_ptr<session::SessionManager> session_manager_of(const state::AppState& app) {
  std::lock_guard lock(app.session_service_slot->mutex);
  return app.session_service_slot->manager;
}

// Runs a piece of blocking work of the step; what escapes it counts as the piece failing.
template <class F>
bool guarded(const char* what, F&& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    logger()->debug("{} failed: {}", what, current_error_chain());
    return false;
  }
}

}  // namespace

std::optional<std::string> BackgroundTick::clone_url_of(const RepositoryGroup& group) const {
  std::shared_lock lock(app_.database_slot->mutex);
  if (!app_.database_slot->database || group.project_ids.empty()) return std::nullopt;
  try {
    return db::get_project(*app_.database_slot->database, group.project_ids.front()).clone_url;
  } catch (...) {
    return std::nullopt;
  }
}

std::shared_ptr<TickClock> system_tick_clock() { return std::make_shared<SystemTickClock>(); }

bool probe_network(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  bool online = ::inet_pton(AF_INET, address.c_str(), &remote.sin_addr) == 1 &&
                ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  ::close(fd);
  return online;
}

void run_tick_loop(TickClock& clock, std::stop_token stop, std::chrono::steady_clock::duration first_delay,
                   std::chrono::steady_clock::duration period, const std::function<void()>& tick) {
  if (!clock.sleep_until(clock.now() + first_delay, stop)) return;
  IntervalTimer timer(clock.now(), period);
  for (;;) {
    if (!clock.sleep_until(timer.deadline(), stop)) return;
    timer.fired(clock.now());
    tick();
  }
}

BackgroundTick::BackgroundTick(state::AppState app, TickOptions options) : app_(std::move(app)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = system_tick_clock();
  if (!options_.probe) {
    // A test of the started program runs it as where no route leads out.
    const char* offline = std::getenv("VORNELITH_TEST_OFFLINE");
    if (offline && *offline) {
      options_.probe = [] { return false; };
    } else {
      options_.probe = [address = options_.probe_address] { return probe_network(address); };
    }
  }
  if (!options_.forge_clients) options_.forge_clients = git_provider::default_forge_client_factory();
}

void BackgroundTick::run(std::stop_token stop) {
  run_tick_loop(*options_.clock, stop, options_.first_delay, options_.period, [&] {
    try {
      run_tick(stop);
    } catch (...) {
      logger()->error("background fetch tick failed: {}", current_error_chain());
    }
  });
}

std::vector<RepositoryGroup> list_repository_groups(const state::DatabaseSlot& database) {
  std::vector<RepositoryGroup> groups;
  std::shared_lock lock(database.mutex);
  if (!database.database) return groups;
  std::vector<db::Project> projects;
  try {
    projects = db::list_projects(*database.database);
  } catch (...) {
    return groups;
  }
  for (const auto& project : projects) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const RepositoryGroup& g) { return g.path == project.path; });
    if (it == groups.end()) {
      groups.push_back({project.path, {project.id}});
    } else {
      it->project_ids.push_back(project.id);
    }
  }
  return groups;
}

std::vector<RepositoryGroup> BackgroundTick::select_repositories(const std::vector<RepositoryGroup>& groups) {
  const TickTime now = options_.clock->now();
  struct Due {
    const RepositoryGroup* group;
    std::optional<std::chrono::seconds> elapsed;  // none: never fetched
  };
  std::vector<Due> due;
  for (const auto& group : groups) {
    auto it = last_fetch_.find(group.path);
    if (it == last_fetch_.end()) {
      due.push_back({&group, std::nullopt});
      continue;
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - it->second);
    if (elapsed >= options_.refetch_after) due.push_back({&group, elapsed});
  }
  std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
    if (!a.elapsed || !b.elapsed) return !a.elapsed && b.elapsed;
    return *a.elapsed > *b.elapsed;
  });
  std::vector<RepositoryGroup> selected;
  for (const auto& d : due) {
    if (selected.size() >= options_.repositories_per_tick) break;
    selected.push_back(*d.group);
  }
  for (const auto& group : selected) last_fetch_[group.path] = now;
  return selected;
}

void BackgroundTick::run_tick(std::stop_token stop) {
  const bool online = options_.probe();
  const bool was_online = app_.online->exchange(online);
  if (was_online != online) {
    logger()->info("Network status: {}", online ? "online" : "offline");
    events::emit_event(*app_.events, "app:network_status", events::NetworkStatusPayload{online});
  }
  const auto groups = list_repository_groups(*app_.database_slot);
  if (!online) {
    // The maintenance needs no network: what it packs and removes goes on offline too.
    for (const auto& group : groups) {
      if (stop.stop_requested()) return;
      guarded("maintenance", [&] { maintain_project_repository(group.path, clone_url_of(group), options_.fetch); });
    }
    return;
  }
  const TickTime started = options_.clock->now();
  logger()->info("background fetch tick: started");
  for (const auto& group : select_repositories(groups)) {
    if (stop.stop_requested()) return;
    try {
      run_repository_step(group);
    } catch (...) {
      logger()->warn("background fetch of {} failed: {}", group.path, current_error_chain());
    }
  }
  std::vector<std::string> all_ids;
  for (const auto& group : groups) all_ids.insert(all_ids.end(), group.project_ids.begin(), group.project_ids.end());
  environment::git_events::emit_git_fetch_complete(*app_.events, all_ids);
  auto manager = session_manager_of(app_);
  if (!manager) return;
  if (stop.stop_requested()) return;
  pull_requests::refresh_open_pull_requests(app_, *manager, options_.forge_clients);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock->now() - started).count();
  logger()->info("background fetch tick: finished in {}ms", ms);
}

RepositoryAccess resolve_repository_access(const state::DatabaseSlot& database, const RepositoryGroup& group,
                                           const std::optional<std::string>& origin_url,
                                           const std::optional<std::string>& forge_url) {
  RepositoryAccess access;
  std::shared_lock lock(database.mutex);
  if (!database.database || group.project_ids.empty()) return access;
  const db::Database& db = *database.database;
  std::optional<db::Project> project;
  try {
    project = db::get_project(db, group.project_ids.front());
  } catch (...) {
    return access;
  }
  access.clone_url = project->clone_url;
  if (const auto& url = forge_url ? forge_url : origin_url) access.forge = forge::detect::detect_forge_from_url(*url);
  const auto host = origin_url ? accounts::forge_accounts::remote_account_host(*origin_url) : std::nullopt;
  // A token goes only to the host its account belongs to: a project bound to an account of
  // another host, or a remote on no host at all, is fetched without one.
  if (!host) return access;
  std::optional<db::ForgeTokenRow> account;
  try {
    account = git_provider::account_for_remote(db, project->forge_token_id, *host);
  } catch (...) {
    account.reset();
  }
  if (!account) return access;
  bool bitbucket_oauth = false;
  if (account->forge_type == "bitbucket" && account->refresh_token) {
    const auto& r = *account->refresh_token;
    bitbucket_oauth = std::any_of(r.begin(), r.end(), [](unsigned char c) { return !std::isspace(c); });
  }
  access.credentials = environment::GitRemoteAuth{account->token, bitbucket_oauth, account->hostname, std::nullopt};
  return access;
}

void emit_base_divergence(state::AppState& app, const RepositoryGroup& group) {
  auto manager = session_manager_of(app);
  std::vector<session::SessionInfo> sessions;
  if (manager) sessions = manager->list_sessions();
  if (!app.data_dir) return;
  std::optional<std::string> development;  // resolved once, when a session has no base branch
  for (const auto& s : sessions) {
    if (s.status != session::SessionStatus::Ready) continue;
    if (std::find(group.project_ids.begin(), group.project_ids.end(), s.project_id) == group.project_ids.end()) continue;
    if (base_update_running(app, s.id)) continue;
    const stdfs::path worktree = session::helpers::worktree_path(*app.data_dir, s.project_id, s.id);
    std::error_code ec;
    if (!stdfs::exists(worktree, ec)) continue;
    std::string base;
    if (s.base_branch && !s.base_branch->empty()) {
      base = *s.base_branch;
    } else {
      if (!development) development = project_config::resolve_dev_prod_branches(group.path).development;
      base = *development;
    }
    std::optional<environment::GitService> git;
    try {
      git.emplace(environment::GitService::open(worktree.string()));
    } catch (...) {
      continue;
    }
    const std::string hidden = "refs/vornelith/base/" + base;
    std::pair<uint32_t, uint32_t> divergence{0, 0};
    try {
      divergence = git->resolve_ref_oid(hidden) ? git->get_ref_divergence(hidden) : git->get_base_divergence(base);
    } catch (...) {
      divergence = {0, 0};
    }
    events::emit_event(*app.events, session_services::kSessionBehindBase,
                       session_services::SessionBehindBasePayload{s.id, divergence.second});
  }
}

void BackgroundTick::run_repository_step(const RepositoryGroup& group) {
  std::optional<std::string> origin_url, forge_url;
  try {
    const auto git = environment::GitService::open(group.path);
    origin_url = git.get_remote_url();
    if (origin_url) {
      std::shared_lock lock(app_.database_slot->mutex);
      if (app_.database_slot->database) forge_url = git_provider::forge_origin_url(git, &*app_.database_slot->database);
    }
  } catch (...) {
    logger()->debug("Failed to open git repo for fetch at {}: {}", group.path, current_error_chain());
    return;
  }
  const RepositoryAccess access = resolve_repository_access(*app_.database_slot, group, origin_url, forge_url);

  const auto fetch_started = std::chrono::steady_clock::now();
  BackgroundFetchOutcome outcome;
  guarded("background fetch", [&] {
    outcome = fetch_project_repository(group.path, access.credentials, access.clone_url, true, options_.fetch);
  });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          fetch_started).count();
  logger()->info("background fetch: {} took {}ms (fetch_ok={}, ruzorivuv_ok={})", group.path, took, outcome.fetch_ok,
                 !outcome.ruzorivuv_error.has_value());
  projects::project_fetch_status::update_project_fetch_status(app_, group.path, group.project_ids,
                                                            outcome.ruzorivuv_error);

  if (access.clone_url && !access.clone_url->empty()) {
    guarded("ruzorivuv deletion aggregation", [&] {
      run_ruzorivuv_deletion_aggregation(app_, group, *access.clone_url, access.credentials, options_.fetch.store_home);
    });
  }
  if (outcome.fetch_ok) {
    if (auto manager = session_manager_of(app_)) {
      for (const auto& id : group.project_ids) {
        // The refresh logs its own failures; a failing project does not stop the others.
        guarded("transactional state refresh", [&] { manager->refresh_project_transactional_states(id); });
      }
    }
  }
  guarded("base divergence", [&] { emit_base_divergence(app_, group); });
  guarded("project configuration sync", [&] { sync_project_config(app_, group, access.credentials); });
  if (access.forge && access.forge->forge_type != forge::ForgeType::GitLab) {
    guarded("wiki fetch", [&] { git_wiki::background_fetch(*access.forge, access.credentials); });
  }
  for (const auto& id : group.project_ids) {
    try {
      pull_requests::backfill_closed_prs_for_project(app_, id, options_.forge_clients);
    } catch (...) {
      logger()->debug("closed-PR backfill skipped for project {}: {}", id, current_error_chain());
    }
  }
}

void BackgroundTick::run_passes_asked(const stdfs::path& requests, std::stop_token stop) {
  while (options_.clock->sleep_until(options_.clock->now() + 20ms, stop)) {
    std::vector<stdfs::path> asked;
    std::error_code ec;
    for (stdfs::directory_iterator it(requests, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("pass-") && !name.ends_with(".done")) asked.push_back(it->path());
    }
    std::sort(asked.begin(), asked.end());
    for (const auto& request : asked) {
      // Taken by its removal: one the benchmark took back meanwhile runs no pass.
      if (stop.stop_requested() || !stdfs::remove(request, ec)) continue;
      std::string done;
      for (const auto& group : list_repository_groups(*app_.database_slot)) {
        for (const auto& repository : maintained_repositories(group.path, clone_url_of(group), options_.fetch)) {
          environment::git_cli::MaintenancePass pass;
          guarded("maintenance asked", [&] {
            pass = environment::git_cli::run_maintenance_pass(repository, options_.fetch.git, "asked");
          });
          done += fmt::format("{} {} {}\n", pass.took.count(), pass.completed ? "completed" : "failed",
                              repository.string());
        }
      }
      guarded("maintenance asked", [&] { fs::atomic_write(request.string() + ".done", done); });
    }
  }
}

bool start_background_tick(state::AppState& app, TickOptions options) {
  auto runtime = app.runtime.lock();
  if (!runtime) return false;
  auto tick = std::make_shared<BackgroundTick>(app, std::move(options));
  runtime->spawn_background([tick](std::stop_token stop) { tick->run(stop); });
  // A benchmark asks for the maintenance's passes itself, to time them and steps beside them.
  if (const char* requests = std::getenv("VORNELITH_TEST_MAINTENANCE"); requests && *requests)
    runtime->spawn_background(
        [tick, requests = stdfs::path(requests)](std::stop_token stop) { tick->run_passes_asked(requests, stop); });
  return true;
}

}  // namespace vornelith::app
