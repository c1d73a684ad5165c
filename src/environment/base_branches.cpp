// Base branches as mirrors of origin: hidden base refs, normalising the managed base branches,
// fast-forwarding local branches that are strictly behind, and the sync checks before a promote.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/log.hpp"
#include "environment/store_objects.hpp"
#include "environment/git_internal.hpp"
#include "environment/git_service.hpp"
#include "environment/git_write_internal.hpp"

namespace vornelith::environment {

using detail::check;

namespace {

std::shared_ptr<spdlog::logger> git_log() {
  static auto l = log::get("vornelith::environment::git");
  return l;
}

// The names in the order given, without empty names and later duplicates.
std::vector<std::string> cleaned(const std::vector<std::string>& branches) {
  std::vector<std::string> out;
  for (const auto& b : branches) {
    if (b.empty() || std::find(out.begin(), out.end(), b) != out.end()) continue;
    out.push_back(b);
  }
  return out;
}

// The direct target of a reference, nullopt when it is missing or symbolic.
std::optional<git_oid> direct_target(git_repository* repo, const std::string& full_ref) {
  auto ref = detail::find_reference(repo, full_ref);
  if (!ref) return std::nullopt;
  const git_oid* t = git_reference_target(ref.get());
  if (!t) return std::nullopt;
  return *t;
}

Error local_only_commits(const std::string& branch, size_t ahead) {
  return Error::git(fmt::format("Local '{}' has {} commit(s) not on origin \u2014 push or reset first", branch, ahead));
}

}  // namespace

std::string GitService::kept_ref_name(const std::string& branch, const std::string& tip) {
  return "refs/vornelith/kept/" + branch + "/" + tip;
}

std::vector<std::string> GitService::sync_hidden_base_refs(const std::vector<std::string>& branches) const {
  git_repository* repo = repo_.get();
  std::vector<std::string> written;
  for (const auto& branch : cleaned(branches)) {
    auto id = detail::reference_name_to_id(repo, "refs/remotes/origin/" + branch);
    if (!id) id = detail::reference_name_to_id(repo, "refs/heads/" + branch);
    if (!id) continue;
    std::string hidden = "refs/vornelith/base/" + branch;
    git_reference* out = nullptr;
    int rc = git_reference_create(&out, repo, hidden.c_str(), &*id, 1,
                                  fmt::format("vornelith: sync hidden base ref for {}", branch).c_str());
    if (rc < 0) detail::fail(fmt::format("Failed to sync hidden base ref '{}' from '{}'", hidden, branch), rc);
    git_reference_free(out);
    written.push_back(std::move(hidden));
  }
  // A local branch's commits of the user's lie in the store's own objects, which no sandboxed
  // agent reads: shared before a session's line is moved onto them.
  if (!written.empty() && store_objects::has_shared_history(store_objects::store_dir(repo))) {
    try {
      store_objects::share(repo);
    } catch (const Error& e) {
      git_log()->warn("sync_hidden_base_refs: the shared history was not brought up to date: {}", e.message());
    }
  }
  return written;
}

void GitService::normalize_managed_base_branches(const std::vector<std::string>& branches) const {
  auto list = cleaned(branches);
  sync_hidden_base_refs(list);
  for (const auto& branch : list) {
    if (!remote_branch_exists(branch)) continue;
    if (!local_branch_exists(branch)) {
      create_local_from_remote(branch);
      continue;
    }
    force_sync_local_to_remote(branch, list);
  }
}

bool GitService::force_sync_local_to_remote(const std::string& branch, const std::vector<std::string>& allowed) const {
  if (std::find(allowed.begin(), allowed.end(), branch) == allowed.end()) {
    git_log()->debug("force_sync_local_to_remote: '{}' not in allowed list, skipping", branch);
    return false;
  }
  git_repository* repo = repo_.get();
  auto local = direct_target(repo, "refs/heads/" + branch);
  auto remote = direct_target(repo, "refs/remotes/origin/" + branch);
  if (!local || !remote || git_oid_equal(&*local, &*remote)) return false;
  if (is_branch_checked_out(branch)) return false;
  // Commits that only the local branch holds would be unreachable after the move: their tip is
  // kept under a ref of its own first, and a branch whose tip cannot be kept is not moved. When
  // the count cannot be made, the tip is kept all the same.
  auto counts = detail::ahead_behind(repo, *local, *remote);
  if (!counts || counts->first > 0) {
    const std::string kept = kept_ref_name(branch, oid_to_hex(*local));
    git_reference* out = nullptr;
    int rc = git_reference_create(&out, repo, kept.c_str(), &*local, 1,
                                  fmt::format("vornelith: keep {0} before force-sync to origin/{0}", branch).c_str());
    if (rc < 0) {
      git_log()->warn("Failed to force-sync '{}': its local commits could not be kept under {}: {}", branch, kept,
                      git2_message(rc));
      return false;
    }
    git_reference_free(out);
    if (counts)
      git_log()->warn("Local '{}' has {} commit(s) not on origin: kept as {} before the force-sync", branch,
                      counts->first, kept);
    else
      git_log()->warn("Local '{}' may hold commits not on origin: kept as {} before the force-sync", branch, kept);
  }
  try {
    detail::move_ref(repo, "refs/heads/" + branch, *remote, *local,
                     fmt::format("force-sync {0} to origin/{0}", branch), "Failed to move branch");
  } catch (const Error& e) {
    git_log()->warn("Failed to force-sync '{}': {}", branch, e.message());
    return false;
  }
  git_log()->info("Force-synced local '{0}' to origin/{0} (was {1})", branch, oid_to_hex(*local));
  return true;
}

void GitService::fast_forward_local_branches() const {
  git_repository* repo = repo_.get();
  std::set<std::string> checked_out;
  if (!git_repository_is_bare(repo))
    if (auto b = detail::head_branch_name(repo)) checked_out.insert(*b);
  detail::visit_linked_worktrees(repo, [&](const char*, git_repository* wt_repo) {
    if (auto b = detail::head_branch_name(wt_repo)) checked_out.insert(*b);
    return false;
  });
  std::vector<std::string> locals;
  try {
    locals = list_local_branches();
  } catch (const Error&) {
    return;
  }
  for (const auto& branch : locals) {
    if (checked_out.count(branch)) continue;
    auto local = direct_target(repo, "refs/heads/" + branch);
    auto remote = direct_target(repo, "refs/remotes/origin/" + branch);
    if (!local || !remote || git_oid_equal(&*local, &*remote)) continue;
    auto counts = detail::ahead_behind(repo, *local, *remote);
    if (!counts || counts->first != 0 || counts->second == 0) continue;
    try {
      detail::move_ref(repo, "refs/heads/" + branch, *remote, *local,
                       fmt::format("fast-forward {0} to origin/{0}", branch), "Failed to move branch");
      git_log()->debug("Fast-forwarded {} ({} commits behind)", branch, counts->second);
    } catch (const Error& e) {
      git_log()->debug("Failed to fast-forward {}: {}", branch, e.message());
    }
  }
}

bool GitService::is_local_branch_strictly_ahead(const std::string& branch) const {
  git_repository* repo = repo_.get();
  auto local = direct_target(repo, "refs/heads/" + branch);
  if (!local) return false;
  auto remote = direct_target(repo, "refs/remotes/origin/" + branch);
  if (!remote) return true;
  if (git_oid_equal(&*local, &*remote)) return false;
  auto counts = detail::ahead_behind(repo, *local, *remote);
  return counts && counts->first > 0 && counts->second == 0;
}

void GitService::reset_local_to_remote(const std::string& branch) const {
  git_repository* repo = repo_.get();
  auto remote = direct_target(repo, "refs/remotes/origin/" + branch);
  if (!remote) return;
  git_commit* commit = nullptr;
  if (git_commit_lookup(&commit, repo, &*remote) < 0) return;
  git_commit_free(commit);
  // A branch that a working tree shows is never moved under it.
  if (is_branch_checked_out(branch)) return;
  auto local = direct_target(repo, "refs/heads/" + branch);
  if (local && git_oid_equal(&*local, &*remote)) return;
  try {
    detail::move_ref(repo, "refs/heads/" + branch, *remote, local, fmt::format("reset {0} to origin/{0}", branch),
                     "Failed to move branch");
  } catch (const Error&) {
  }
}

void GitService::create_local_from_remote(const std::string& branch) const {
  git_repository* repo = repo_.get();
  const std::string remote_name = "origin/" + branch;
  git_reference* remote = nullptr;
  int rc = git_branch_lookup(&remote, repo, remote_name.c_str(), GIT_BRANCH_REMOTE);
  if (rc < 0) detail::fail(fmt::format("Remote branch '{}' not found", remote_name), rc);
  ReferencePtr remote_owner(remote);
  git_object* obj = nullptr;
  check(git_reference_peel(&obj, remote, GIT_OBJECT_COMMIT), "Failed to resolve remote branch to commit");
  ObjectPtr commit(obj);
  git_reference* created = nullptr;
  rc = git_branch_create(&created, repo, branch.c_str(), reinterpret_cast<git_commit*>(obj), 0);
  if (rc < 0) detail::fail(fmt::format("Failed to create local branch '{}'", branch), rc);
  git_reference_free(created);
  git_log()->info("Created local branch '{}' from '{}'", branch, remote_name);
}

std::pair<std::string, std::optional<std::string>> GitService::detect_default_branches() const {
  git_repository* repo = repo_.get();
  std::set<std::string> known;
  try {
    for (auto& b : list_local_branches()) known.insert(std::move(b));
  } catch (const Error&) {
  }
  try {
    for (const auto& r : list_remote_branches())
      if (r.starts_with("origin/")) known.insert(r.substr(7));
  } catch (const Error&) {
  }
  auto resolves = [&](const std::string& rev) {
    git_object* obj = nullptr;
    if (git_revparse_single(&obj, repo, rev.c_str()) < 0) return false;
    git_object_free(obj);
    return true;
  };
  auto exists = [&](const std::string& name) {
    return known.count(name) && (resolves("refs/heads/" + name) || resolves("refs/remotes/origin/" + name));
  };
  std::pair<std::string, std::optional<std::string>> out{"main", std::nullopt};
  for (const char* name : {"develop", "dev", "main", "master"}) {
    if (exists(name)) {
      out.first = name;
      break;
    }
  }
  for (const char* name : {"production", "prod", "main", "master"}) {
    if (name != out.first && exists(name)) {
      out.second = name;
      break;
    }
  }
  return out;
}

void GitService::refuse_local_only_commits(const std::string& branch) const {
  git_repository* repo = repo_.get();
  auto local = direct_target(repo, "refs/heads/" + branch);
  auto remote = direct_target(repo, "refs/remotes/origin/" + branch);
  if (!local || !remote || git_oid_equal(&*local, &*remote)) return;
  size_t ahead = 0, behind = 0;
  int rc = git_graph_ahead_behind(&ahead, &behind, repo, &*local, &*remote);
  if (rc < 0) throw Error::git(git2_message(rc));
  if (ahead > 0) throw local_only_commits(branch, ahead);
}

void GitService::verify_branch_synced(const std::string& branch) const {
  git_repository* repo = repo_.get();
  if (!local_branch_exists(branch)) return;
  if (!remote_branch_exists(branch)) throw Error::git(fmt::format("Branch '{}' has no remote counterpart", branch));
  auto local = direct_target(repo, "refs/heads/" + branch);
  if (!local) throw Error::git(fmt::format("Cannot resolve local '{}'", branch));
  auto remote = direct_target(repo, "refs/remotes/origin/" + branch);
  if (!remote) throw Error::git(fmt::format("Cannot resolve remote 'origin/{}'", branch));
  if (git_oid_equal(&*local, &*remote)) return;
  size_t ahead = 0, behind = 0;
  int rc = git_graph_ahead_behind(&ahead, &behind, repo, &*local, &*remote);
  if (rc < 0) throw Error::git(git2_message(rc));
  if (ahead > 0) throw local_only_commits(branch, ahead);
  if (behind > 0)
    throw Error::git(fmt::format("Local '{}' is {} commit(s) behind origin \u2014 fetch first", branch, behind));
}

}  // namespace vornelith::environment
