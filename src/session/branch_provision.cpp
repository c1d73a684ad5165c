// Branch provisioning: reserved names, the base ref through origin, refreshing base branches
// before a worktree is made, and pull-request review worktrees in the store.

#include <fmt/format.h>

#include <algorithm>
#include <git2.h>

#include "environment/git_door.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "environment/git2.hpp"
#include "environment/git_cli.hpp"
#include "environment/git_service.hpp"
#include "project_config/loading.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/review_worktree.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "session/branch_launch.hpp"
#include "session/helpers.hpp"
#include "session/session_manager.hpp"
#include "state/database_slot.hpp"

namespace vornelith::session {

namespace {

auto logger() { return log::get("vornelith::session"); }

}  // namespace

std::unordered_set<std::string> SessionManager::reserved_branch_names_for_auto_generation(
    const std::string& project_id) const {
  auto names = local_session_branch_names_for_project(project_id);
  names.merge(ruzorivuv_branch_names_for_project(project_id));
  return names;
}

std::unordered_set<std::string> SessionManager::local_session_branch_names_for_project(
    const std::string& project_id) const {
  branch_launch::ReservedNames names;
  std::shared_lock slot(database_->mutex);
  if (!database_->database) return names;
  try {
    for (const auto& row : database_->database->query(
             "SELECT branch_name FROM sessions_v2\n             WHERE project_id = ?1 AND branch_name IS NOT NULL",
             project_id)) {
      branch_launch::reserve_session_branch_name(names, row.get<std::string>("branch_name"));
    }
  } catch (const std::exception& e) {
    logger()->warn("local_session_branch_names_for_project: list sessions_v2 failed for {}: {}", project_id, e.what());
    return {};
  }
  return names;
}

std::optional<std::filesystem::path> SessionManager::store_bare_repo_for_project(const std::string& project_id) const {
  std::optional<std::string> url;
  {
    std::shared_lock slot(database_->mutex);
    if (!database_->database) return std::nullopt;
    try {
      url = db::get_project(*database_->database, project_id).clone_url;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (!url || url->empty()) return std::nullopt;
  return ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(), *url);
}

std::unordered_set<std::string> SessionManager::ruzorivuv_branch_names_for_project(const std::string& project_id) const {
  const auto bare = store_bare_repo_for_project(project_id);
  if (!bare) return {};
  try {
    return ruzorivuv::SessionMeta::branch_names_in_project(*bare);
  } catch (const std::exception& e) {
    logger()->warn("ruzorivuv_branch_names_for_project: list_in_project failed for {}: {}", project_id, e.what());
    return {};
  }
}

std::string SessionManager::prefer_remote_ref(const std::filesystem::path& repo, const std::string& base_ref) {
  try {
    if (environment::GitService::open(repo.string()).has_origin_remote()) return "origin/" + base_ref;
  } catch (const std::exception&) {
  }
  return base_ref;
}

bool SessionManager::branch_exists_in_repo(const std::filesystem::path& repo_path, const std::string& branch) {
  environment::git2_init();
  git_repository* raw = nullptr;
  if (environment::git_door::open_ext(&raw, repo_path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                      nullptr) != 0) return false;
  environment::RepoPtr repo(raw);
  for (const auto& ref : {"refs/remotes/origin/" + branch, "refs/heads/" + branch}) {
    git_object* obj = nullptr;
    if (git_revparse_single(&obj, repo.get(), ref.c_str()) == 0) {
      git_object_free(obj);
      return true;
    }
  }
  return false;
}

std::string SessionManager::prepare_branch_refs_for_session(const std::string& project_id,
                                                            const std::filesystem::path& repo,
                                                            const std::string& branch, const std::string& base_ref,
                                                            std::string_view purpose) {
  refresh_base_refs_for_provision(project_id, repo, branch_exists_in_repo(repo, branch) ? branch : base_ref, purpose);
  return branch;
}

void SessionManager::refresh_base_refs_for_provision(const std::string& project_id, const std::filesystem::path& repo,
                                                     const std::string& ref, std::string_view purpose) {
  std::optional<environment::GitRemoteAuth> auth;
  if (auto token = forge_token_for_project(project_id)) {
    auth = environment::GitRemoteAuth{token->token, token->is_bitbucket_oauth, token->host, token->clone_url};
  }
  try {
    auto git = environment::GitService::open(repo.string());
    const auto managed = project_config::managed_base_branches(repo);
    auto list = managed;
    std::string name = ref.starts_with("origin/") ? ref.substr(7) : ref;
    if (!name.empty() && std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
    for (const auto& branch : list) {
      try {
        git.fetch_branch(branch, auth);
      } catch (const std::exception& e) {
        logger()->debug("Skipping fetch of '{}' before {} workspace creation: {}", branch, purpose, e.what());
      }
    }
    try {
      git.normalize_managed_base_branches(managed);
    } catch (const std::exception& e) {
      logger()->warn("Failed to normalize managed base refs before {} workspace creation: {}", purpose, e.what());
    }
    // A store apart from the project's repository (one made from the user's checkout) takes the
    // branches from origin too: the session's first line starts at the store's copy of them.
    std::error_code ec;
    if (auto store = store_bare_repo_for_project(project_id);
        store && std::filesystem::is_directory(*store, ec) && !std::filesystem::equivalent(*store, repo, ec)) {
      try {
        environment::GitService::open(store->string()).fetch_branches(list, auth);
      } catch (const std::exception& e) {
        logger()->debug("Skipping fetch of the base into the store before {} workspace creation: {}", purpose,
                        e.what());
      }
    }
  } catch (const std::exception&) {
    // A repository that does not open is left alone.
  }
}

namespace {

Error map_pr_review_worktree_error(const std::string& short_sid, const std::string& branch,
                                   const ruzorivuv::worktree::Error& error) {
  if (error.kind() == ruzorivuv::worktree::Error::Kind::ReviewBranchUnresolved) {
    return Error::environmental(fmt::format(
        "This pull request's branch \"{}\" could not be found on the remote. It may have been merged, renamed, or "
        "deleted, or the remote may be temporarily unreachable. Refresh the pull request list, then reopen it from "
        "the picker.",
        branch));
  }
  return Error::internal(fmt::format("PR review worktree setup failed for {}: {}", short_sid, error.what()));
}

}  // namespace

std::filesystem::path SessionManager::materialize_pr_review_worktree(const std::string& project_id,
                                                                     const std::filesystem::path& repo,
                                                                     const std::string& session_id,
                                                                     const std::string& head_branch, bool run_setup,
                                                                     const std::optional<std::string>& pr_base) {
  refresh_base_refs_for_provision(project_id, repo, head_branch, "pr review");
  const auto home = ruzorivuv::repo_path::vornelith_home();
  const auto short_sid = helpers::short_sid_of(session_id);
  // The review worktree belongs to the project's store; it takes the head from the store's own
  // fetch of origin. Without a store, the project repository serves.
  std::filesystem::path source = repo;
  if (auto store = store_bare_repo_for_project(project_id); store && std::filesystem::is_directory(*store)) {
    source = *store;
    std::optional<environment::GitRemoteAuth> auth;
    if (auto token = forge_token_for_project(project_id)) {
      auth = environment::GitRemoteAuth{token->token, token->is_bitbucket_oauth, token->host, token->clone_url};
    }
    try {
      environment::GitService::open(source.string()).fetch_branch(head_branch, auth);
    } catch (const std::exception& e) {
      logger()->debug("Skipping fetch of '{}' into the store before pr review workspace creation: {}", head_branch,
                      e.what());
    }
  }
  std::filesystem::path worktree;
  try {
    worktree = ruzorivuv::worktree::materialize_review_worktree(source, home, short_sid, head_branch);
  } catch (const ruzorivuv::worktree::Error& e) {
    throw map_pr_review_worktree_error(short_sid, head_branch, e);
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("PR review worktree task failed: {}", e.what()));
  }
  // Another author's code: its tool-manager and skills files run only when the pull request
  // leaves them as its base has them.
  const bool trusted_files_unchanged = review_setup_files_unchanged(source, head_branch, pr_base);
  if (trusted_files_unchanged) {
    trust_worktree(session_id, worktree, repo);
  }
  if (run_setup) {
    spawn_init_commands(session_id, repo, worktree);
    if (trusted_files_unchanged) {
      spawn_skills_install(session_id, worktree);
    } else {
      log_review_setup_skipped(session_id);
    }
  } else if (!trusted_files_unchanged) {
    log_review_setup_skipped(session_id);
  }
  return worktree;
}

std::optional<std::filesystem::path> SessionManager::refresh_pr_review_worktree_if_needed(
    const std::string& session_id) {
  const auto session = get_session(session_id);
  if (!session || !session->pr_number || !session->branch_name || session->branch_name->empty()) return std::nullopt;
  db::Project project;
  {
    std::shared_lock slot(database_->mutex);
    if (!database_->database) throw Error::internal("Database not initialized");
    project = db::get_project(*database_->database, session->project_id);
  }
  const auto short_sid = helpers::short_sid_of(session->id);
  // The record lives in the project's store bare repository; the checkout never holds one, and a
  // project without a store has none.
  std::optional<std::filesystem::path> bare;
  if (project.clone_url && !project.clone_url->empty()) {
    bare = ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(), *project.clone_url);
  }
  std::error_code ec;
  if (bare && std::filesystem::is_directory(*bare, ec)) {
    try {
      ruzorivuv::SessionMeta::load(*bare, short_sid);
      return std::nullopt;
    } catch (const ruzorivuv::session_meta::Error& e) {
      if (e.kind() != ruzorivuv::session_meta::Error::Kind::NoMetaRef) {
        throw Error::internal(fmt::format("PR review session metadata check failed for {}: {}", short_sid, e.what()));
      }
    } catch (const std::exception& e) {
      throw Error::internal(fmt::format("PR review session metadata check failed for {}: {}", short_sid, e.what()));
    }
  }
  return materialize_pr_review_worktree(project.id, project.path, session->id, *session->branch_name, false,
                                        session->base_branch);
}

bool SessionManager::review_setup_files_unchanged(const std::filesystem::path& repo_path,
                                                  const std::string& head_branch,
                                                  const std::optional<std::string>& base) {
  static const char* const kFiles[] = {".envrc",          "skills-lock.json",   ".mise.toml",
                                       "mise.toml",       ".mise.local.toml",   "mise.local.toml",
                                       ".config/mise.toml", ".config/mise/config.toml", "mise/config.toml",
                                       ".tool-versions"};
  try {
    environment::git2_init();
    git_repository* raw = nullptr;
    if (environment::git_door::open_ext(&raw, repo_path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                        nullptr) != 0) return false;
    environment::RepoPtr repo(raw);
    auto tip_of = [&](const std::string& branch) -> std::optional<git_oid> {
      for (const auto& ref : {"refs/remotes/origin/" + branch, "refs/heads/" + branch}) {
        git_object* obj = nullptr;
        if (git_revparse_single(&obj, repo.get(), (ref + "^{commit}").c_str()) == 0) {
          git_oid id = *git_object_id(obj);
          git_object_free(obj);
          return id;
        }
      }
      return std::nullopt;
    };
    const std::string base_branch =
        base && !base->empty() ? *base : project_config::resolve_dev_prod_branches(repo_path).development;
    const auto head = tip_of(head_branch);
    const auto base_tip = tip_of(base_branch.starts_with("origin/") ? base_branch.substr(7) : base_branch);
    if (!head || !base_tip) return false;
    git_oid merge_base;
    if (git_merge_base(&merge_base, repo.get(), &*head, &*base_tip) != 0) return false;
    auto tree_of = [&](const git_oid& id) -> environment::TreePtr {
      git_commit* c = nullptr;
      if (git_commit_lookup(&c, repo.get(), &id) != 0) return nullptr;
      environment::CommitPtr commit(c);
      git_tree* t = nullptr;
      if (git_commit_tree(&t, commit.get()) != 0) return nullptr;
      return environment::TreePtr(t);
    };
    auto head_tree = tree_of(*head);
    auto base_tree = tree_of(merge_base);
    if (!head_tree || !base_tree) return false;
    for (const char* file : kFiles) {
      git_tree_entry* a = nullptr;
      git_tree_entry* b = nullptr;
      const bool in_head = git_tree_entry_bypath(&a, head_tree.get(), file) == 0;
      const bool in_base = git_tree_entry_bypath(&b, base_tree.get(), file) == 0;
      environment::TreeEntryPtr ea(a), eb(b);
      if (in_head != in_base) return false;
      if (in_head && (!git_oid_equal(git_tree_entry_id(a), git_tree_entry_id(b)) ||
                      git_tree_entry_filemode(a) != git_tree_entry_filemode(b))) {
        return false;
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void SessionManager::log_review_setup_skipped(const std::string& session_id) {
  emit_session_log(session_id, "review setup",
                   "Skipped tool-manager trust and skills install: this pull request changes .envrc, mise or "
                   "skills-lock.json files.");
}

bool SessionManager::is_local_pr_review_row(const std::filesystem::path& bare_repo, const SessionInfo& session) {
  if (!session.pr_number) return false;
  try {
    ruzorivuv::SessionMeta::load(bare_repo, helpers::short_sid_of(session.id));
    return false;
  } catch (const ruzorivuv::session_meta::Error& e) {
    if (e.kind() == ruzorivuv::session_meta::Error::Kind::NoMetaRef) return true;
    logger()->warn(
        "is_local_pr_review_row: treating session {} as non-attachable because its substrate meta failed to load: {}",
        session.id, e.what());
    return true;
  } catch (const std::exception& e) {
    logger()->warn(
        "is_local_pr_review_row: treating session {} as non-attachable because its substrate meta failed to load: {}",
        session.id, e.what());
    return true;
  }
}

}  // namespace vornelith::session
