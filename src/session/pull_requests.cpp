#include "session/pull_requests.hpp"

#include <fmt/format.h>
#include <git2.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "accounts/forge_accounts.hpp"
#include "accounts/forge_clients.hpp"
#include "environment/git_credentials.hpp"
#include "events/mcp_tool_events.hpp"
#include "session_services/session_events.hpp"
#include "publishing/session_publish.hpp"
#include "session_services/session_ruzorivuv.hpp"
#include "session_services/session_services.hpp"
#include "environment/git2.hpp"
#include "environment/git_service.hpp"
#include "environment/git_door.hpp"
#include "environment/git_remote_config.hpp"
#include "environment/store_objects.hpp"
#include "events/events.hpp"
#include "forge/detect.hpp"
#include "issues/transport.hpp"
#include "project_config/loading.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "semantic_diff/text_lines.hpp"
#include "state/database_slot.hpp"
#include "state/provider_queue.hpp"

namespace vornelith::session::pull_requests {

namespace {

auto logger() { return log::get("vornelith::domain::pull_requests"); }

std::mutex& factory_mutex() {
  static std::mutex m;
  return m;
}
accounts::git_provider::ForgeClientFactory& factory_slot() {
  static accounts::git_provider::ForgeClientFactory f;
  return f;
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = fold(c);
  return out;
}

bool equals_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

template <class S>
bool branch_matches(const S& s, const std::string& head, bool case_blind) {
  if (!s.branch_name) return false;
  return case_blind ? equals_folded(*s.branch_name, head) : *s.branch_name == head;
}

// The one session passing `qualifies` in the exact pass, else (when allowed) in the case-blind one.
template <class S, class Qualifies>
std::optional<S> single_candidate(const std::vector<S>& sessions, const std::string& project_id,
                                  const std::string& head, bool allow_case_fold, Qualifies qualifies) {
  for (bool case_blind : {false, true}) {
    if (case_blind && !allow_case_fold) break;
    const S* found = nullptr;
    size_t count = 0;
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
      if (it->project_id != project_id || it->status == SessionStatus::Closed) continue;
      if (!branch_matches(*it, head, case_blind) || !qualifies(*it)) continue;
      found = &*it;
      if (++count > 1) return std::nullopt;
    }
    if (count == 1) return *found;
  }
  return std::nullopt;
}

void announce_pr(state::AppState& app, const std::string& session_id, const std::string& project_id,
                 const std::optional<std::string>& url, std::optional<int64_t> number,
                 const std::optional<std::string>& state) {
  events::emit_event(*app.events, session_services::kSessionsUpdated,
                     session_services::SessionPrUpdatedPayload{session_id, url, number, state});
  events::emit_event(*app.events, session_services::kSessionPrUpdated,
                     session_services::SessionPrChangedPayload{session_id, project_id, url, number, state});
}

void record_in_store(state::AppState& app, const std::string& session_id, std::optional<int64_t> number,
                     const std::optional<std::string>& url, std::string_view reason) {
  try {
    session_services::session_ruzorivuv::update_ruzorivuv_session_pr_info_and_push(app, session_id, number, url, reason);
  } catch (...) {
    logger()->debug("{}: substrate PR metadata update skipped for {}: {}", reason, session_id, current_error_chain());
  }
}

template <class S>
std::optional<S> eligible_in(const std::vector<S>& sessions, const std::string& project_id,
                             const forge::PullRequestInfo& pr, const std::set<int64_t>& open_numbers,
                             bool allow_case_fold) {
  return single_candidate(sessions, project_id, pr.head_branch, allow_case_fold, [&](const S& s) {
    return !s.pr_number || *s.pr_number == pr.number || !open_numbers.contains(*s.pr_number);
  });
}

template <class S>
std::optional<S> terminal_in(const std::vector<S>& sessions, const std::string& project_id,
                             const forge::PullRequestInfo& pr, bool allow_case_fold) {
  return single_candidate(sessions, project_id, pr.head_branch, allow_case_fold,
                          [](const S& s) { return !s.pr_number.has_value(); });
}

// Row and memory, store record, then the two events.
void link_session(state::AppState& app, SessionManager& manager, const SessionPrLink& session,
                  const forge::PullRequestInfo& pr, std::string_view reason) {
  manager.update_session_pr_and_record_if_changed(session.id, pr.number, pr.url, pr.state, reason);
  record_in_store(app, session.id, pr.number, pr.url, reason);
  announce_pr(app, session.id, session.project_id, pr.url, pr.number, pr.state);
}

std::shared_ptr<SessionManager> manager_or_null(state::AppState& app) {
  std::lock_guard lock(app.session_service_slot->mutex);
  return app.session_service_slot->manager;
}

SessionInfo session_or_not_found(SessionManager& manager, const std::string& session_id) {
  auto s = manager.get_session(session_id);
  if (!s) throw Error::not_found("Session not found");
  return *s;
}

db::Project read_project(state::AppState& app, const std::string& project_id) {
  std::shared_lock lock(app.database_slot->mutex);
  if (!app.database_slot->database) throw Error::internal("Database not initialized");
  return db::get_project(*app.database_slot->database, project_id);
}

void announce_threads(state::AppState& app, const std::string& project_id, int64_t number) {
  events::emit_event(*app.events, events::kPrReviewThreadsChanged,
                     events::ReviewThreadsChangedPayload{project_id, number});
}

bool blank(std::string_view s) { return semantic_diff::trim_white_space(s).empty(); }

bool ends_with_marker(std::string_view body, std::string_view marker) {
  return semantic_diff::trim_white_space(body).ends_with(marker);
}

std::string marked(const std::string& body, std::string_view marker) { return body + "\n\n" + std::string(marker); }

}  // namespace

// ----- the forge client ---------------------------------------------------------------------------

void set_forge_client_factory(accounts::git_provider::ForgeClientFactory factory) {
  std::lock_guard lock(factory_mutex());
  factory_slot() = std::move(factory);
}

accounts::git_provider::ForgeClientFactory forge_client_factory() {
  std::lock_guard lock(factory_mutex());
  if (factory_slot()) return factory_slot();
  return accounts::git_provider::default_forge_client_factory();
}

std::shared_ptr<forge::ForgeClient> resolve_forge_client(state::AppState& app, const std::string& project_id) {
  return accounts::git_provider::resolve_forge_client_with(app, project_id, forge_client_factory());
}

// ----- association ----------------------------------------------------------------------------------

bool is_open_state(std::string_view state) { return equals_folded(state, "open") || equals_folded(state, "opened"); }

std::map<std::string, size_t> unique_open_pr_case_folded_branch_counts(const std::vector<forge::PullRequestInfo>& prs) {
  std::map<std::string, size_t> counts;
  for (const auto& pr : prs) ++counts[folded(pr.head_branch)];
  return counts;
}

std::optional<SessionInfo> eligible_session_for_pull_request(const std::vector<SessionInfo>& sessions,
                                                             const std::string& project_id,
                                                             const forge::PullRequestInfo& pr,
                                                             const std::set<int64_t>& open_numbers,
                                                             bool allow_case_fold) {
  return eligible_in(sessions, project_id, pr, open_numbers, allow_case_fold);
}

std::optional<SessionInfo> find_terminal_session_for_pull_request(const std::vector<SessionInfo>& sessions,
                                                                  const std::string& project_id,
                                                                  const forge::PullRequestInfo& pr,
                                                                  bool allow_case_fold) {
  return terminal_in(sessions, project_id, pr, allow_case_fold);
}

namespace {

// Branch names compared and hashed with A-Z folded, without making folded copies.
struct FoldHash {
  size_t operator()(std::string_view s) const {
    size_t h = 1469598103934665603ull;
    for (char c : s) h = (h ^ static_cast<unsigned char>(fold(c))) * 1099511628211ull;
    return h;
  }
};
struct FoldEq {
  bool operator()(std::string_view a, std::string_view b) const { return equals_folded(a, b); }
};

// What the listed requests of one folded head branch share: how many open and how many terminal
// requests have it, and the project's live sessions on it.
struct FoldedHead {
  size_t open = 0;
  size_t terminal = 0;
  std::vector<size_t> sessions;
};

}  // namespace

void auto_associate_pull_requests(state::AppState& app, const std::string& project_id,
                                  const std::vector<forge::PullRequestInfo>& prs) {
  if (prs.empty()) return;
  auto manager = manager_or_null(app);
  if (!manager) return;
  std::vector<const forge::PullRequestInfo*> open, terminal;
  std::unordered_map<std::string_view, FoldedHead, FoldHash, FoldEq> heads;
  std::unordered_map<std::string_view, size_t> open_branch_counts;  // exact head branch
  std::set<int64_t> open_numbers;
  for (const auto& pr : prs) {
    FoldedHead& head = heads[pr.head_branch];
    if (is_open_state(pr.state)) {
      open.push_back(&pr);
      ++head.open;
      ++open_branch_counts[pr.head_branch];
      open_numbers.insert(pr.number);
    } else {
      terminal.push_back(&pr);
      ++head.terminal;
    }
  }
  // Only the project's live sessions on a listed branch (any case) can be linked. The snapshot
  // follows this call's own links, so that a session linked in the open pass is not taken again
  // by a closed request on a branch spelt in another case.
  std::vector<SessionPrLink> sessions =
      manager->pr_link_snapshot(project_id, [&](std::string_view branch) { return heads.contains(branch); });
  std::map<int64_t, size_t> linked_numbers;  // numbers carried by the project's live sessions
  for (size_t i = 0; i < sessions.size(); ++i) {
    const auto& s = sessions[i];
    if (s.status == SessionStatus::Closed) continue;
    if (s.pr_number) ++linked_numbers[*s.pr_number];
    if (!s.branch_name) continue;
    if (auto it = heads.find(*s.branch_name); it != heads.end()) it->second.sessions.push_back(i);
  }
  auto bucket = [&](const FoldedHead& head) {
    std::vector<SessionPrLink> out;
    out.reserve(head.sessions.size());
    for (size_t i : head.sessions) out.push_back(sessions[i]);
    return out;
  };
  auto note_link = [&](const std::string& id, const forge::PullRequestInfo& pr) {
    for (auto& s : sessions) {
      if (s.id != id) continue;
      if (s.pr_number && --linked_numbers[*s.pr_number] == 0) linked_numbers.erase(*s.pr_number);
      ++linked_numbers[pr.number];
      s.pr_number = pr.number;
    }
  };

  for (const auto* pr : open) {
    if (open_branch_counts[pr->head_branch] != 1) continue;
    if (linked_numbers.contains(pr->number)) continue;
    const FoldedHead& head = heads.at(pr->head_branch);
    if (head.sessions.empty()) continue;
    auto session = eligible_in(bucket(head), project_id, *pr, open_numbers, head.open == 1);
    if (!session) continue;
    link_session(app, *manager, *session, *pr, "pull_request_auto_associated");
    note_link(session->id, *pr);
  }

  std::map<std::string_view, const forge::PullRequestInfo*> candidates;
  for (const auto* pr : terminal) {
    if (open_branch_counts.contains(pr->head_branch)) continue;
    candidates.emplace(pr->head_branch, pr);  // the first listed wins
  }
  for (const auto& [name, pr] : candidates) {
    if (linked_numbers.contains(pr->number)) continue;
    const FoldedHead& head = heads.at(pr->head_branch);
    if (head.sessions.empty()) continue;
    // No case-blind match beside an open request whose branch differs only in case.
    const bool allow = head.terminal == 1 && head.open == 0;
    auto session = terminal_in(bucket(head), project_id, *pr, allow);
    if (!session) continue;
    link_session(app, *manager, *session, *pr, "pull_request_auto_associated_terminal");
    note_link(session->id, *pr);
  }
}

void auto_associate_open_pull_requests_for_project(state::AppState& app, const std::string& project_id) {
  auto permit = app.git_provider_queue->acquire_permit();
  auto client = resolve_forge_client(app, project_id);
  auto prs = client->list_pull_requests(forge::PullRequestState::Open);
  auto_associate_pull_requests(app, project_id, prs);
}

SessionInfo refresh_open_pull_request_association_for_session(state::AppState& app, const SessionInfo& session) {
  if (!session.pr_number) {
    try {
      auto_associate_open_pull_requests_for_project(app, session.project_id);
    } catch (...) {
      logger()->warn("Failed to refresh pull request association for session {}: {}", session.id,
                     current_error_chain());
    }
  }
  auto manager = manager_or_null(app);
  if (!manager) return session;
  return manager->get_session(session.id).value_or(session);
}

std::optional<forge::PullRequestInfo> refresh_pull_request_for_state(state::AppState& app,
                                                                     const std::string& session_id) {
  auto manager = app.session_service();
  const SessionInfo session = session_or_not_found(*manager, session_id);
  if (!session.pr_number) return std::nullopt;
  auto client = resolve_forge_client(app, session.project_id);
  forge::PullRequestInfo pr = client->get_pull_request(*session.pr_number);
  manager->update_session_pr_and_record_if_changed(session_id, pr.number, pr.url, pr.state, "pull_request_refreshed");
  record_in_store(app, session_id, pr.number, pr.url, "pull_request_refreshed");
  return pr;
}

// ----- queries ----------------------------------------------------------------------------------------

std::optional<forge::PullRequestInfo> session_pull_request_for_state(state::AppState& app,
                                                                     const std::string& session_id) {
  auto manager = app.session_service();
  const SessionInfo s = session_or_not_found(*manager, session_id);
  if (!s.pr_number || !s.pr_url || !s.pr_state) return std::nullopt;
  forge::PullRequestInfo pr;
  pr.number = *s.pr_number;
  pr.url = *s.pr_url;
  pr.state = *s.pr_state;
  pr.head_branch = s.branch_name.value_or("");
  return pr;
}

forge::PullRequestState pull_request_state_filter(const std::optional<std::string>& text) {
  if (text && *text == "all") return forge::PullRequestState::All;
  if (text && *text == "closed") return forge::PullRequestState::Closed;
  return forge::PullRequestState::Open;
}

void report_provider_auth_error(state::AppState& app, const std::string& project_id, const Error& error) {
  if (error.code() != Error::Code::ProviderAuth) return;
  try {
    std::optional<db::ForgeTokenRow> account;
    {
      std::shared_lock lock(app.database_slot->mutex);
      if (!app.database_slot->database) return;
      const db::Database& db = *app.database_slot->database;
      auto project = db::get_project(db, project_id);
      if (!project.forge_token_id) return;
      account = db::get_forge_token(db, *project.forge_token_id);
    }
    if (!account) return;
    accounts::account_health::report_auth_failure_for_token(*app.events, account->id, account->forge_type,
                                                          account->label,
                                                          accounts::forge_accounts::is_oauth_account(*account),
                                                          error.display());
  } catch (...) {
    logger()->debug("No reconnect report for project {}: {}", project_id, current_error_chain());
  }
}

std::vector<forge::PullRequestInfo> list_project_pull_requests_for_state(state::AppState& app,
                                                                         const std::string& project_id,
                                                                         const std::optional<std::string>& state,
                                                                         bool associate) {
  const auto filter = pull_request_state_filter(state);
  auto permit = app.git_provider_queue->acquire_permit();
  std::vector<forge::PullRequestInfo> prs;
  try {
    prs = resolve_forge_client(app, project_id)->list_pull_requests(filter);
  } catch (...) {
    Error error = to_error(std::current_exception());
    report_provider_auth_error(app, project_id, error);
    throw error;
  }
  if (associate) {
    try {
      auto_associate_pull_requests(app, project_id, prs);
    } catch (...) {
      logger()->warn("Failed to auto-associate pull requests for project {}: {}", project_id, current_error_chain());
    }
  }
  return prs;
}

forge::PullRequestDetail pull_request_detail_for_state(state::AppState& app, const std::string& project_id,
                                                       int64_t number) {
  return resolve_forge_client(app, project_id)->get_pull_request_detail(number);
}

// ----- creation -----------------------------------------------------------------------------------------

ResolvedCreatePullRequestContext resolve_create_pull_request_context(state::AppState& app,
                                                                     const std::string& project_id) {
  db::ForgeTokenRow account;
  forge::ForgeInfo info;
  {
    std::shared_lock lock(app.database_slot->mutex);
    if (!app.database_slot->database) throw Error::internal("Database not initialized");
    const db::Database& db = *app.database_slot->database;
    const db::Project project = db::get_project(db, project_id);
    std::optional<environment::GitService> git;
    try {
      git.emplace(environment::GitService::open(project.path));
    } catch (const std::exception& e) {
      throw Error::git(std::string("Failed to open repo: ") + e.what());
    }
    auto url = accounts::git_provider::forge_origin_url(*git, &db);
    if (!url) throw Error::forge("No origin remote found");
    auto detected = forge::detect::detect_forge_from_url(*url);
    if (!detected) throw Error::forge("Cannot detect the Git provider from the remote URL");
    info = *detected;
    // The recorded account serves only its own host: an origin moved elsewhere is served as if
    // the project had none, so the other host never receives its token.
    auto chosen = accounts::git_provider::account_for_remote(db, project.forge_token_id, info.hostname);
    if (!chosen) throw Error::forge(fmt::format("No account saved for {}. Add one in Settings > Accounts.", info.hostname));
    if (project.forge_token_id != chosen->id) {
      try {
        db::update_project_forge_token(db, project.id, chosen->id);
      } catch (...) {
        logger()->debug("Account {} not recorded on project {}: {}", chosen->id, project.id, current_error_chain());
      }
    }
    account = std::move(*chosen);
  }
  ResolvedCreatePullRequestContext context;
  context.forge = info;
  context.account_id = account.id;
  context.is_oauth = accounts::forge_accounts::is_oauth_account(account);
  context.token = context.is_oauth ? accounts::forge_accounts::ensure_fresh_oauth_token(app, account) : account.token;
  context.username = account.username;
  return context;
}

void ensure_pull_request_ready(const environment::GitService& git, const std::string& head, const std::string& base) {
  if (git.branch_ahead_behind(head, base).ahead == 0)
    throw Error::invalid_operation(
        fmt::format("There are no changes ahead of {} yet, so a pull request is not ready.", base));
}

forge::PullRequestInfo create_pull_request_for_git_target(state::AppState& app, const std::string& project_id,
                                                          const std::string& repo_path, const std::string& head,
                                                          const std::string& title, const std::string& description,
                                                          const std::string& base, bool draft) {
  const auto context = resolve_create_pull_request_context(app, project_id);
  std::optional<environment::GitService> git;
  try {
    git.emplace(environment::GitService::open(repo_path));
  } catch (const std::exception& e) {
    throw Error::git(std::string("Failed to open repo: ") + e.what());
  }
  // The publish went out through the store: the readiness follows origin's branches once this
  // clone has seen them.
  if (git->has_origin_remote()) {
    try {
      git->fetch_all(session_services::git_provider::resolve_project_git_auth(app, project_id));
    } catch (...) {
      logger()->debug("Readiness of {}: fetch from origin failed: {}", head, current_error_chain());
    }
  }
  ensure_pull_request_ready(*git, head, base);
  const forge::ForgeClient client =
      forge_client_factory()(context.forge, context.token, context.username, context.is_oauth);
  forge::PullRequestInfo pr = client.create_pull_request({title, description, head, base, draft});
  try {
    auto_associate_pull_requests(app, project_id, {pr});
  } catch (...) {
    logger()->warn("Failed to auto-associate pull request {} for project {}: {}", pr.number, project_id,
                   current_error_chain());
  }
  return pr;
}

forge::PullRequestInfo create_session_pull_request_for_state(state::AppState& app, const std::string& session_id,
                                                             const std::string& title, const std::string& description,
                                                             const std::string& base, bool draft) {
  const SessionInfo session = session_or_not_found(*app.session_service(), session_id);
  if (!session.branch_name || session.branch_name->empty()) throw Error::invalid_operation("Session has no branch");
  const std::string head = *session.branch_name;
  publishing::session_publish::publish_session_branch(session_id, app, false);
  const std::string repo_path = read_project(app, session.project_id).path;
  forge::PullRequestInfo pr =
      create_pull_request_for_git_target(app, session.project_id, repo_path, head, title, description, base, draft);
  app.session_service()->update_session_pr_and_record_if_changed(session_id, pr.number, pr.url, pr.state,
                                                                 "pull_request_created");
  record_in_store(app, session_id, pr.number, pr.url, "pull_request_created");
  announce_pr(app, session_id, session.project_id, pr.url, pr.number, pr.state);
  return pr;
}

// ----- merges -----------------------------------------------------------------------------------------

namespace {

struct ProjectRepoAndAuth {
  std::string path;
  std::optional<std::string> clone_url;
  std::optional<environment::GitRemoteAuth> auth;
};

ProjectRepoAndAuth project_repo_and_auth(state::AppState& app, const std::string& project_id) {
  const db::Project project = read_project(app, project_id);
  return {project.path, project.clone_url, session_services::git_provider::resolve_project_git_auth(app, project_id)};
}

void align_managed_bases(const environment::GitService& git, const std::string& path) {
  git.normalize_managed_base_branches(project_config::managed_base_branches(path));
}

// The published commit of the session, fetched from the store's bare repository into the project
// repository under `temp_ref`, which the guard removes again.
class PublishedInProject {
 public:
  PublishedInProject(const std::string& repo_path, std::string temp_ref) : repo_path_(repo_path), ref_(std::move(temp_ref)) {}
  ~PublishedInProject() {
    if (!fetched_) return;
    try {
      auto repo = environment::open_repository(repo_path_);
      git_reference* r = nullptr;
      if (git_reference_lookup(&r, repo.get(), ref_.c_str()) == 0) {
        git_reference_delete(r);
        git_reference_free(r);
      }
    } catch (...) {
    }
  }
  PublishedInProject(const PublishedInProject&) = delete;
  PublishedInProject& operator=(const PublishedInProject&) = delete;

  // The published tip, or none when the store has none (or no store exists).
  std::optional<std::string> fetch(const std::optional<std::filesystem::path>& store, const std::string& published_ref) {
    if (!store || !std::filesystem::exists(*store)) return std::nullopt;
    auto repo = environment::open_repository(repo_path_);
    auto store_repo = environment::open_repository(store->string());
    if (environment::store_objects::store_dir(repo.get()) == environment::store_objects::store_dir(store_repo.get())) {
      // The project's checkout is the store: the commit is there already.
      git_oid tip;
      if (git_reference_name_to_id(&tip, repo.get(), published_ref.c_str()) < 0) return std::nullopt;
      git_reference* made = nullptr;
      if (git_reference_create(&made, repo.get(), ref_.c_str(), &tip, 1, "merge to parent: published") < 0)
        throw Error::git("Cannot read the session store: " + environment::git2_message(-1));
      git_reference_free(made);
      fetched_ = true;
      return environment::oid_to_hex(tip);
    }
    const std::string spec = "+" + published_ref + ":" + ref_;
    char* specs[] = {const_cast<char*>(spec.c_str())};
    git_strarray refspecs{specs, 1};
    git_fetch_options options = GIT_FETCH_OPTIONS_INIT;
    options.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
    options.update_fetchhead = 0;  // nothing reads FETCH_HEAD
    // A local fetch reads every ref of the store, and one the program's own fetch or the user's git
    // removes as it is read fails it: tried again while the published ref stands.
    for (int attempt = 0;; ++attempt) {
      environment::RemotePtr remote;
      if (environment::anonymous_remote(remote, repo.get(), store->string()) < 0)
        throw Error::git("Cannot read the session store: " + environment::git2_message(-1));
      if (git_remote_fetch(remote.get(), &refspecs, &options, nullptr) == 0) break;
      // A store without the ref is "nothing published"; anything else is a failure.
      const std::string why = environment::git2_message(-1);
      git_oid probe;
      if (git_reference_name_to_id(&probe, store_repo.get(), published_ref.c_str()) < 0) return std::nullopt;
      if (attempt == 2) throw Error::git("Cannot read the session store: " + why);
      std::this_thread::sleep_for(std::chrono::milliseconds(50 << attempt));
    }
    git_oid tip;
    if (git_reference_name_to_id(&tip, repo.get(), ref_.c_str()) < 0) return std::nullopt;
    fetched_ = true;
    return environment::oid_to_hex(tip);
  }
  const std::string& ref() const { return ref_; }

 private:
  std::string repo_path_;
  std::string ref_;
  bool fetched_ = false;
};

bool contains_commit(const environment::GitService& git, const std::string& descendant, const std::string& ancestor) {
  if (descendant == ancestor) return true;
  auto d = environment::parse_full_oid(descendant);
  auto a = environment::parse_full_oid(ancestor);
  if (!d || !a) return false;
  return git_graph_descendant_of(git.repo(), &*d, &*a) == 1;
}

std::string push_failed(const std::string& why) {
  return fmt::format("Merge succeeded locally but push failed: {}. You may need to push manually.", why);
}

std::string error_text(const std::exception& e) {
  if (auto* error = dynamic_cast<const Error*>(&e)) return error->message();
  return e.what();
}

}  // namespace

void merge_pull_request_for_session(state::AppState& app, const std::string& session_id,
                                    std::optional<bool> delete_branch, std::optional<bool> squash,
                                    std::optional<bool> close_session) {
  auto manager = app.session_service();
  const SessionInfo session = session_or_not_found(*manager, session_id);
  if (!session.pr_number) throw Error::invalid_operation("Session has no pull request");
  const int64_t number = *session.pr_number;
  if (!(delete_branch && squash)) {
    std::optional<db::Project> project;
    {
      std::shared_lock lock(app.database_slot->mutex);
      if (app.database_slot->database) {
        try {
          project = db::get_project(*app.database_slot->database, session.project_id);
        } catch (...) {
          // The flags stay as given.
        }
      }
    }
    if (project) {
      if (!delete_branch) delete_branch = project->delete_branch_on_merge;
      const bool closing = close_session.value_or(project->close_session_on_merge);
      if (!squash && closing)
        squash = project->squash_on_merge_push_preference_set ? project->squash_on_merge_push.value_or(true) : true;
    }
  }
  resolve_forge_client(app, session.project_id)->merge_pull_request(number, squash, delete_branch);
  manager->update_session_pr_and_record_if_changed(session_id, number, session.pr_url, std::string("merged"),
                                                   "pull_request_merged");
  record_in_store(app, session_id, number, session.pr_url, "pull_request_merged");
  announce_pr(app, session_id, session.project_id, session.pr_url, number, std::string("merged"));

  ProjectRepoAndAuth repo;
  try {
    repo = project_repo_and_auth(app, session.project_id);
  } catch (...) {
    logger()->warn("merge_pull_request_for_session: skipping post-merge reconcile for session {} - project lookup "
                   "failed: {}",
                   session_id, current_error_chain());
    return;
  }
  try {
    auto git = environment::GitService::open(repo.path);
    if (git.has_origin_remote()) {
      git.fetch_all(repo.auth);
      align_managed_bases(git, repo.path);
    }
  } catch (...) {
    logger()->warn("merge_pull_request_for_session: post-merge fetch/normalize failed for session {}: {}; chain "
                   "reconcile will run against pre-fetch refs and the publish gate may block subsequent publishes "
                   "until the next successful fetch",
                   session_id, current_error_chain());
  }
}

std::string merge_to_parent_for_state(state::AppState& app, const std::string& session_id,
                                      const std::string& base_branch, std::optional<bool> squash,
                                      const std::optional<std::string>& squash_message) {
  auto manager = app.session_service();
  const SessionInfo session = session_or_not_found(*manager, session_id);
  if (!session.branch_name || session.branch_name->empty()) throw Error::invalid_operation("Session has no branch");
  const std::string branch = *session.branch_name;
  // Merging the branch into itself would push its tip as the base and then delete it on origin.
  if (base_branch == branch)
    throw Error::invalid_operation(
        fmt::format("Cannot merge '{}' into itself: choose the branch it should be merged into.", branch));
  const ProjectRepoAndAuth repo = project_repo_and_auth(app, session.project_id);
  const std::string sid = is_short_sid(session_id) ? session_id : short_sid_from_uuid(session_id);
  const std::string published_ref = ruzorivuv::worktree::published_ref_name(sid);

  auto git = environment::GitService::open(repo.path);
  const bool has_origin = git.has_origin_remote();
  if (has_origin) git.fetch_all(repo.auth);
  align_managed_bases(git, repo.path);
  if (!git.local_branch_exists(base_branch)) {
    try {
      git.create_local_from_remote(base_branch);
    } catch (const std::exception& e) {
      throw Error::git(fmt::format("Base branch '{}' not found locally or in remote: {}", base_branch, error_text(e)));
    }
  }

  std::optional<std::filesystem::path> store;
  if (repo.clone_url) store = ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(), *repo.clone_url);
  PublishedInProject published(repo.path, "refs/vornelith/merge-to-parent/" + sid);
  const auto published_tip = published.fetch(store, published_ref);
  if (!published_tip)
    throw Error::invalid_operation(
        fmt::format("Nothing to merge: '{}' has no published checkpoint. Publish first, then merge.", branch));
  if (has_origin) {
    auto remote_tip = git.ref_tip_oid("refs/remotes/origin/" + branch);
    if (remote_tip && *remote_tip != *published_tip) {
      logger()->warn("merge_to_parent: {} is at {} on origin, published at {}", branch, *remote_tip, *published_tip);
      throw Error::invalid_operation(fmt::format(
          "Remote branch '{}' no longer matches its published checkpoint. Publish again before merging.", branch));
    }
  }

  std::string tip;
  if (squash.value_or(false)) {
    const std::string message(semantic_diff::trim_white_space(squash_message.value_or("")));
    if (message.empty()) throw Error::invalid_operation("Enter a commit message before creating the squash merge.");
    tip = git.integrate_ref_into_branch(published.ref(), branch, base_branch, true, message);
  } else {
    tip = git.integrate_ref_into_branch(published.ref(), branch, base_branch, false, std::nullopt);
  }
  // The base is shared: what it names now is copied into the store's shared history, where every
  // session reads it (the published line is there already; a merge made in the store itself).
  if (store) {
    try {
      environment::RepoPtr whole(environment::git_door::open_checked(*store));
      environment::store_objects::share(whole.get());
    } catch (const std::exception& e) {
      logger()->warn("merge_to_parent: the store's shared history of {} is copied at the next start: {}",
                     session_id, e.what());
    }
  }

  if (has_origin) {
    // Fast-forward only: the new tip must hold what origin's base held when fetched, and the push
    // is leased on that value, so commits that exist only on origin are never dropped.
    const auto origin_base = git.tracking_tip(base_branch);
    if (origin_base && !contains_commit(git, tip, *origin_base))
      throw Error::git(push_failed(fmt::format("origin's {} has commits that the merge does not contain", base_branch)));
    try {
      git.push_branch(base_branch, repo.auth, origin_base);
    } catch (const std::exception& e) {
      throw Error::git(push_failed(error_text(e)));
    }
    // Only while origin still holds the published checkpoint checked above.
    delete_remote_branch_at_anchor(repo.path, session_id, branch, *published_tip,
                                   manager->forge_token_for_project(session.project_id));
  }
  try {
    git.sync_hidden_base_refs({base_branch});
  } catch (...) {
    logger()->warn("merge_to_parent: failed to sync hidden base ref for {} after merge: {}; the base advance will run "
                   "on the next fetch instead",
                   base_branch, current_error_chain());
  }

  const auto now = manager->get_session(session_id);
  const std::optional<int64_t> number = now ? now->pr_number : std::nullopt;
  const std::optional<std::string> url = now ? now->pr_url : std::nullopt;
  const std::string project_id = now ? now->project_id : session.project_id;
  manager->update_session_pr_and_record_if_changed(session_id, number, url, std::string("merged"),
                                                   "pull_request_merged");
  record_in_store(app, session_id, number, url, "pull_request_merged");
  announce_pr(app, session_id, project_id, url, number, std::string("merged"));
  return tip;
}

// ----- review data ----------------------------------------------------------------------------------------

void derive_thread_status(forge::ReviewThread& thread, const std::string& author) {
  using forge::ThreadStatus;
  if (thread.resolved) {
    thread.derived_status = ThreadStatus::Completed;
    return;
  }
  for (auto it = thread.comments.rbegin(); it != thread.comments.rend(); ++it) {
    if (it->author == author) continue;
    if (ends_with_marker(it->body, kDoneMarker)) {
      thread.derived_status = ThreadStatus::Completed;
      return;
    }
    break;
  }
  if (!thread.comments.empty() && thread.comments.back().author == author &&
      ends_with_marker(thread.comments.back().body, kReadyMarker)) {
    thread.derived_status = ThreadStatus::ReadyForReview;
    return;
  }
  thread.derived_status = ThreadStatus::Open;
}

PrReviewData load_pr_review_data(const forge::ForgeClient& client, int64_t number) {
  std::optional<forge::PullRequestDetail> detail;
  std::optional<std::vector<forge::PullRequestFile>> files;
  std::optional<std::string> username;
  std::exception_ptr detail_error, files_error;
  issues::run_together({
      [&] {
        try {
          detail = client.get_pull_request_detail(number);
        } catch (...) {
          detail_error = std::current_exception();
        }
      },
      [&] {
        try {
          files = client.list_pull_request_files(number);
        } catch (...) {
          files_error = std::current_exception();
        }
      },
      [&] {
        try {
          username = client.get_authenticated_username();
        } catch (...) {
          // The user name is a courtesy of the review screen.
        }
      },
  });
  if (detail_error) std::rethrow_exception(detail_error);
  if (files_error) std::rethrow_exception(files_error);

  std::optional<std::vector<forge::ReviewThread>> threads;
  std::vector<forge::CheckStatus> checks;
  std::exception_ptr threads_error;
  const std::string head = detail->head_sha;
  issues::run_together({
      [&] {
        try {
          threads = client.list_review_threads(number);
        } catch (...) {
          threads_error = std::current_exception();
        }
      },
      [&] {
        try {
          checks = client.list_checks(head);
        } catch (...) {
          logger()->warn("Failed to fetch PR checks: {}", current_error_chain());
          checks.clear();
        }
      },
  });
  if (threads_error) std::rethrow_exception(threads_error);
  for (auto& t : *threads) derive_thread_status(t, detail->author);
  return PrReviewData{std::move(*detail), std::move(*files), std::move(*threads), std::move(checks),
                      std::move(username)};
}

PrReviewData review_data_for_state(state::AppState& app, const std::string& project_id, int64_t number) {
  PrReviewData data = load_pr_review_data(*resolve_forge_client(app, project_id), number);
  if (data.forge_username) {
    // The name is that of the account the project's client was built from; the client cache
    // first, then the names, as everyone holding both takes them.
    std::shared_lock clients(app.forge_client_cache->mutex);
    if (auto it = app.forge_client_cache->entries.find(project_id); it != app.forge_client_cache->entries.end()) {
      std::unique_lock names(app.forge_username_cache->mutex);
      app.forge_username_cache->names[it->second.account_id] = *data.forge_username;
    }
  }
  return data;
}

std::vector<forge::ReviewThread> review_threads_for_state(state::AppState& app, const std::string& project_id,
                                                          int64_t number, const std::string& author) {
  auto threads = resolve_forge_client(app, project_id)->list_review_threads(number);
  for (auto& t : threads) derive_thread_status(t, author);
  return threads;
}

std::vector<forge::PullRequestFile> pull_request_files_for_state(state::AppState& app, const std::string& project_id,
                                                                 int64_t number) {
  return resolve_forge_client(app, project_id)->list_pull_request_files(number);
}

std::vector<forge::CheckStatus> pull_request_checks_for_state(state::AppState& app, const std::string& project_id,
                                                              const std::string& sha) {
  return resolve_forge_client(app, project_id)->list_checks(sha);
}

// ----- review comments and the thread workflow ------------------------------------------------------------

forge::ReviewComment reply_to_thread(const forge::ForgeClient& client, int64_t number, const std::string& thread_id,
                                     const std::string& body) {
  return client.reply_to_thread(number, thread_id, body);
}

forge::ReviewComment mark_thread_ready(const forge::ForgeClient& client, int64_t number, const std::string& thread_id,
                                       const std::string& body) {
  if (blank(body)) throw Error::invalid_operation("A comment is required when marking ready");
  return client.reply_to_thread(number, thread_id, marked(body, kReadyMarker));
}

void sign_off_thread(const forge::ForgeClient& client, int64_t number, const std::string& thread_id,
                     const std::string& body) {
  if (blank(body)) throw Error::invalid_operation("Sign-off comment is required");
  client.reply_to_thread(number, thread_id, marked(body, kDoneMarker));
  client.resolve_thread(number, thread_id);
}

void reject_thread(const forge::ForgeClient& client, int64_t number, const std::string& thread_id,
                   const std::string& body) {
  if (blank(body)) throw Error::invalid_operation("A comment is required when rejecting");
  try {
    client.unresolve_thread(number, thread_id);
  } catch (...) {
    // An open thread, or one the forge will not reopen, still gets the answer.
  }
  client.reply_to_thread(number, thread_id, body);
}

forge::ReviewThread create_review_comment_for_state(state::AppState& app, const std::string& project_id,
                                                    int64_t number, const std::string& head_sha,
                                                    const forge::CreateReviewComment& comment, bool announce) {
  auto client = resolve_forge_client(app, project_id);
  forge::ReviewThread thread = client->create_review_comment(number, head_sha, comment);
  if (!comment.is_issue && client->forge_type() != forge::ForgeType::Bitbucket) {
    try {
      client->resolve_thread(number, thread.id);
    } catch (...) {
      // The remark stands even when the forge keeps its thread open.
    }
    thread.resolved = true;
    thread.derived_status = forge::ThreadStatus::Completed;
  }
  if (announce) announce_threads(app, project_id, number);
  return thread;
}

forge::ReviewComment edit_review_comment_for_state(state::AppState& app, const std::string& project_id,
                                                   int64_t number, const EditReviewComment& edit, bool announce) {
  auto comment = resolve_forge_client(app, project_id)->edit_comment(number, edit.thread_id, edit.comment_id, edit.body);
  if (announce) announce_threads(app, project_id, number);
  return comment;
}

forge::ReviewComment reply_to_thread_for_state(state::AppState& app, const std::string& project_id, int64_t number,
                                               const CreateReplyComment& reply, bool announce) {
  auto comment = reply_to_thread(*resolve_forge_client(app, project_id), number, reply.thread_id, reply.body);
  if (announce) announce_threads(app, project_id, number);
  return comment;
}

forge::ReviewComment mark_thread_ready_for_state(state::AppState& app, const std::string& project_id, int64_t number,
                                                 const std::string& thread_id, const std::string& body,
                                                 bool announce) {
  auto comment = mark_thread_ready(*resolve_forge_client(app, project_id), number, thread_id, body);
  if (announce) announce_threads(app, project_id, number);
  return comment;
}

void sign_off_thread_for_state(state::AppState& app, const std::string& project_id, int64_t number,
                               const std::string& thread_id, const std::string& body, bool announce) {
  sign_off_thread(*resolve_forge_client(app, project_id), number, thread_id, body);
  if (announce) announce_threads(app, project_id, number);
}

void reject_thread_for_state(state::AppState& app, const std::string& project_id, int64_t number,
                             const std::string& thread_id, const std::string& body, bool announce) {
  reject_thread(*resolve_forge_client(app, project_id), number, thread_id, body);
  if (announce) announce_threads(app, project_id, number);
}

// ----- verdicts -----------------------------------------------------------------------------------------------

void approve_pull_request_review_for_state(state::AppState& app, const std::string& project_id, int64_t number,
                                           bool announce) {
  resolve_forge_client(app, project_id)->approve_pull_request(number);
  if (announce) announce_threads(app, project_id, number);
}

void request_changes_review_for_state(state::AppState& app, const std::string& project_id, int64_t number,
                                      const std::string& body, bool announce) {
  resolve_forge_client(app, project_id)->request_changes(number, body);
  if (announce) announce_threads(app, project_id, number);
}

}  // namespace vornelith::session::pull_requests
