// Turning a project checkout into a bare repository in place (the import flow does this once
// the project lives on its remote).

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "environment/git_door.hpp"
#include "environment/gitlinks.hpp"
#include "common/log.hpp"
#include "environment/git_internal.hpp"
#include "environment/git_service.hpp"

namespace vornelith::environment {

namespace stdfs = std::filesystem;

namespace {

// Entries that may stand in a bare repository; everything else left in the directory after the
// move is the working tree and goes.
constexpr std::array<std::string_view, 20> kGitEntries = {
    "HEAD",    "config",   "description", "hooks",      "info",      "objects",    "refs",
    "packed-refs", "shallow", "modules", "worktrees", "logs",      "COMMIT_EDITMSG", "FETCH_HEAD",
    "MERGE_HEAD", "ORIG_HEAD", "REBASE_HEAD", "index",   "commondir", "gitdir"};

bool is_bare_repository(const stdfs::path& dir) {
  git_repository* repo = nullptr;
  if (git_door::open_ext(&repo, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) return false;
  RepoPtr owner(repo);
  return git_repository_is_bare(repo);
}

// How many paths of the working tree are not committed: changed, staged, untracked (ignored
// files and the agents' own configuration files do not count).
size_t uncommitted_paths(const stdfs::path& dir) {
  git_repository* repo = nullptr;
  int rc = git_door::open_ext(&repo, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc < 0) detail::fail("Failed to open repository", rc);
  RepoPtr owner(repo);
  git_status_options opts = git2_options(git_status_options_init, GIT_STATUS_OPTIONS_VERSION);
  opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  // Gitlinks passed by (libgit2 would open each nested repository), counted after.
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
               GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  git_index* raw_index = nullptr;
  if (rc = git_repository_index(&raw_index, repo); rc < 0) detail::fail("Failed to get status", rc);
  IndexPtr index(raw_index);
  gitlinks::Unmarked unmarked(raw_index);
  git_status_list* list = nullptr;
  rc = git_status_list_new(&list, repo, &opts);
  if (rc < 0) detail::fail("Failed to get status", rc);
  StatusListPtr list_owner(list);
  size_t count = gitlinks::commit_changes(repo);
  for (size_t i = 0, n = git_status_list_entrycount(list); i < n; ++i) {
    const git_status_entry* e = git_status_byindex(list, i);
    if (e->status == GIT_STATUS_CURRENT || (e->status & GIT_STATUS_IGNORED)) continue;
    const git_diff_delta* d = e->index_to_workdir ? e->index_to_workdir : e->head_to_index;
    const char* path = d ? (d->new_file.path ? d->new_file.path : d->old_file.path) : nullptr;
    if (path && is_mcp_managed_path(path)) continue;
    ++count;
  }
  return count;
}

}  // namespace

void convert_to_bare(const stdfs::path& repo_dir) {
  git2_init();
  const stdfs::path git_dir = repo_dir / ".git";
  std::error_code ec;
  // A link named .git is not followed: its target is not ours to move.
  if (!stdfs::is_directory(stdfs::symlink_status(git_dir, ec))) {
    if (is_bare_repository(repo_dir)) return;  // already what the caller wants
    detail::fail_text(fmt::format("Failed to convert {} to bare repository", repo_dir.string()),
                      "no .git directory to convert");
  }
  // The working tree is deleted below: work that is not committed would be lost with it.
  if (size_t n = uncommitted_paths(repo_dir))
    throw Error::git(fmt::format("Cannot convert {} to bare repository: {} uncommitted or untracked change(s)",
                                 repo_dir.string(), n));

  std::vector<std::string> moved;
  {
    stdfs::directory_iterator it(git_dir, ec);
    if (ec) detail::fail_text("Failed to read .git/", ec.message());
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      moved.push_back(it->path().filename().string());
    }
  }
  for (const auto& name : moved) {
    const stdfs::path target = repo_dir / name;
    std::error_code st_ec;
    if (stdfs::exists(stdfs::symlink_status(target, st_ec))) {
      std::error_code rm_ec;
      stdfs::remove_all(target, rm_ec);  // a link goes as a link; its target stays
    }
    std::error_code mv_ec;
    stdfs::rename(git_dir / name, target, mv_ec);
    if (mv_ec) detail::fail_text(fmt::format("Failed to move {}", name), mv_ec.message());
  }
  stdfs::remove(git_dir, ec);
  if (ec) detail::fail_text("Failed to remove .git/", ec.message());

  const std::set<std::string> moved_set(moved.begin(), moved.end());
  {
    stdfs::directory_iterator it(repo_dir, ec);
    if (ec) detail::fail_text("Failed to read repo dir", ec.message());
    std::vector<stdfs::path> doomed;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      bool kept = moved_set.count(name) ||
                  std::find(kGitEntries.begin(), kGitEntries.end(), std::string_view(name)) != kGitEntries.end();
      if (!kept) doomed.push_back(it->path());
    }
    for (const auto& p : doomed) {
      std::error_code rm_ec;
      stdfs::remove_all(p, rm_ec);
    }
  }

  git_config* cfg = nullptr;
  int rc = git_config_open_ondisk(&cfg, (repo_dir / "config").c_str());
  if (rc < 0) detail::fail("Failed to open git config", rc);
  ConfigPtr cfg_owner(cfg);
  rc = git_config_set_bool(cfg, "core.bare", 1);
  if (rc < 0) detail::fail("Failed to set core.bare=true", rc);
  git_repository* repo = nullptr;
  rc = git_repository_open_bare(&repo, repo_dir.c_str());
  if (rc < 0) detail::fail("Failed to verify bare repo", rc);
  git_repository_free(repo);
  log::get("vornelith::environment::git")->info("Converted {} to bare repository", repo_dir.string());
}

}  // namespace vornelith::environment
