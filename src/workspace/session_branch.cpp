#include "workspace/session_branch.hpp"

#include <fmt/format.h>
#include <git2.h>

#include "common/error.hpp"
#include "environment/git2.hpp"
#include "environment/agent_entry.hpp"
#include "environment/git_door.hpp"
#include "environment/git_service.hpp"

namespace vornelith::workspace {

namespace stdfs = std::filesystem;
using environment::CommitPtr;
using environment::ReferencePtr;
using environment::RepoPtr;

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string git_text(int rc) { return environment::git2_message(rc); }

}  // namespace

void validate_branch_name(std::string_view name) {
  auto refuse = [](std::string message) { throw Error::invalid_operation(std::move(message)); };
  if (name.empty()) refuse("Branch name cannot be empty");
  // The name becomes a git argument: a leading '-' would be read as an option.
  if (name.front() == '-') refuse("Branch name cannot start with '-'");
  if (name.find(' ') != std::string_view::npos) refuse("Branch name cannot contain spaces");
  if (name.find("..") != std::string_view::npos) refuse("Branch name cannot contain '..'");
  if (name.find("//") != std::string_view::npos) refuse("Branch name cannot contain '//'");
  for (char c : std::string_view("~^:?*[]\\")) {
    if (name.find(c) != std::string_view::npos) refuse(fmt::format("Branch name cannot contain '{}'", c));
  }
  if (name.front() == '/' || name.back() == '/') refuse("Branch name cannot start or end with '/'");
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view component = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!component.empty() && component.front() == '.') refuse("Path component cannot start with '.'");
    if (ends_with(component, ".lock")) refuse("Path component cannot end with '.lock'");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (name.find("@{") != std::string_view::npos) refuse("Branch name cannot contain '@{'");
  if (name == "@") refuse("Branch name cannot be '@'");
}

void switch_worktree_to_branch(const stdfs::path& worktree, const std::string& branch) {
  validate_branch_name(branch);
  environment::git2_init();
  git_repository* raw = nullptr;
  if (int rc = environment::git_door::open_ext(&raw, worktree.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                               nullptr); rc < 0) {
    throw Error::git(fmt::format("Failed to open repo at {}: {}", worktree.string(), git_text(rc)));
  }
  RepoPtr repo(raw);
  const std::string local = "refs/heads/" + branch;
  git_reference* ref = nullptr;
  if (git_reference_lookup(&ref, repo.get(), local.c_str()) == 0) {
    git_reference_free(ref);
  } else {
    git_oid remote_tip{};
    if (git_reference_name_to_id(&remote_tip, repo.get(), ("refs/remotes/origin/" + branch).c_str()) < 0) {
      throw Error::not_found(fmt::format("Branch '{}' not found locally or on remote", branch));
    }
    git_commit* commit = nullptr;
    if (int rc = git_commit_lookup(&commit, repo.get(), &remote_tip); rc < 0) {
      throw Error::git(fmt::format("Failed to find remote commit: {}", git_text(rc)));
    }
    CommitPtr commit_owner(commit);
    git_reference* created = nullptr;
    if (int rc = git_branch_create(&created, repo.get(), branch.c_str(), commit, 0); rc < 0) {
      throw Error::git(fmt::format("Failed to create local branch from remote: {}", git_text(rc)));
    }
    git_reference_free(created);
  }
  git_object* target = nullptr;
  if (int rc = git_revparse_single(&target, repo.get(), (local + "^{commit}").c_str()); rc < 0) {
    throw Error::git(fmt::format("Failed to checkout: {}. You may have uncommitted changes.", git_text(rc)));
  }
  environment::ObjectPtr target_owner(target);
  auto opts = environment::git2_options(git_checkout_options_init, GIT_CHECKOUT_OPTIONS_VERSION);
  opts.checkout_strategy = GIT_CHECKOUT_SAFE;
  // Under the session's walls when it is sandboxed, on that step's own repository.
  const git_oid target_id = *git_object_id(target);
  environment::git_door::worktree_step(
      repo.get(),
      [&](git_repository* step_repo) {
        git_object* own = nullptr;
        int rc = git_object_lookup(&own, step_repo, &target_id, GIT_OBJECT_COMMIT);
        environment::ObjectPtr own_owner(own);
        if (rc == 0) rc = git_checkout_tree(step_repo, own, &opts);
        if (rc < 0)
          throw Error::git(fmt::format("Failed to checkout: {}. You may have uncommitted changes.", git_text(rc)));
      },
      /*hold_still=*/true);
  if (int rc = git_repository_set_head(repo.get(), local.c_str()); rc < 0) {
    throw Error::git(fmt::format("Failed to set HEAD: {}", git_text(rc)));
  }
  environment::agent_entry::follow_repository(repo.get());
}

SessionBranchContext session_branch_context_for_repo(const stdfs::path& repo, const std::string& current_branch) {
  std::optional<environment::GitService> git;
  try {
    git.emplace(environment::GitService::open(repo.string()));
  } catch (const std::exception& e) {
    throw Error::git(fmt::format("Failed to open repo: {}", e.what()));
  }
  SessionBranchContext context;
  std::vector<std::string> local;
  std::vector<std::string> remote;
  try {
    local = git->list_local_branches();
  } catch (const std::exception&) {
  }
  try {
    remote = git->list_remote_branches();
  } catch (const std::exception&) {
  }
  for (auto& name : local) {
    if (name == current_branch || name.rfind("vornelith/deleted/", 0) == 0) continue;
    context.local_branches.push_back(std::move(name));
  }
  for (const auto& name : remote) {
    if (name.rfind("origin/", 0) != 0) continue;
    std::string bare = name.substr(7);
    if (bare == "HEAD" || bare == current_branch) continue;
    context.remote_branches.push_back(std::move(bare));
  }
  context.has_remote = git->has_origin_remote();
  return context;
}

}  // namespace vornelith::workspace
