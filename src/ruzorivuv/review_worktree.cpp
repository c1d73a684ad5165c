/*
 * Puts a pull request's branch on disk for review. The branch name is resolved to a commit in the
 * bare repository, the session's review ref is forced onto it, and only then is the worktree
 * looked at. One whose HEAD already names that ref just needs a forced checkout; anything else at
 * its path is cleared and a new worktree is added. Both paths end in the same checkout step, so
 * the files match the ref on return.
 */
#include "ruzorivuv/review_worktree.hpp"

#include <system_error>
#include <vector>

#include "common/log.hpp"
#include "environment/git_door.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/worktree_steps.hpp"
#include "ruzorivuv/worktrees.hpp"

namespace vornelith::ruzorivuv::worktree {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::ruzorivuv::worktree"); }

// True for a dangling symlink too, since the link itself occupies the path. A path whose status
// cannot be read counts as absent.
bool exists_no_follow(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::symlink_status(p, ec).type() != stdfs::file_type::not_found && !ec;
}

}  // namespace

void force_checkout_review_head(git_repository* worktree_repo, std::string_view sid) {
  git_checkout_options opts = environment::git2_options(git_checkout_options_init, GIT_CHECKOUT_OPTIONS_VERSION);
  opts.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_REMOVE_UNTRACKED;
  // Under the session's walls when it is sandboxed, its processes held still.
  int rc = 0;
  environment::git_door::worktree_step(
      worktree_repo, [&](git_repository* on) { rc = git_checkout_head(on, &opts); }, /*hold_still=*/true);
  if (rc < 0) throw Error::git_last(sid, "checkout_head (review)", rc);
}

stdfs::path materialize_review_worktree(const stdfs::path& bare_repo, const stdfs::path& home, std::string_view sid,
                                        std::string_view branch) {
  require_short_sid(sid);
  stdfs::path w = home / "w" / std::string(sid);
  store_git::RepoPtr bare = steps::open_bare(bare_repo);

  // One leading "origin/" is dropped: "origin/fix" and "fix" both try refs/remotes/origin/fix,
  // then refs/heads/fix.
  std::string_view short_name = branch;
  if (short_name.substr(0, 7) == "origin/") short_name.remove_prefix(7);
  std::vector<std::string> tried;
  std::optional<git_oid> target;
  for (std::string candidate :
       {"refs/remotes/origin/" + std::string(short_name), "refs/heads/" + std::string(short_name)}) {
    tried.push_back(candidate);
    git_oid id;
    if (git_reference_name_to_id(&id, bare.get(), candidate.c_str()) == 0) {
      target = id;
      break;
    }
  }
  if (!target) throw Error::review_branch_unresolved(sid, branch, tried);

  std::string review = review_ref_name(sid);
  {
    git_reference* out = nullptr;
    int rc = git_reference_create(&out, bare.get(), review.c_str(), &*target, 1,
                                  "vornelith review: update local PR review ref");
    git_reference_free(out);
    if (rc < 0) throw Error::git_last(sid, "update review ref", rc);
  }

  // Reuse needs a repository opened exactly here with HEAD symbolic to the review ref. That ref
  // has already moved, so checking HEAD out is enough to bring in the new commit. A detached HEAD
  // or another branch falls through to the rebuild.
  if (exists_no_follow(w)) {
    store_git::RepoPtr wt;
    if (store_git::open_exact(w, wt) == 0) {
      auto head = steps::head_symbolic_target(wt.get());
      if (head && *head == review) {
        force_checkout_review_head(wt.get(), sid);
        drop_orphan_temp_branch(bare.get(), sid);
        return w;
      }
    }
  }

  // With default options libgit2 declines to prune a worktree that is still valid. That is only
  // logged, because the directory and its admin entry are removed by hand below.
  if (environment::WorktreePtr existing = steps::lookup_worktree(bare.get(), sid)) {
    git_worktree_prune_options opts = GIT_WORKTREE_PRUNE_OPTIONS_INIT;
    if (int rc = git_worktree_prune(existing.get(), &opts); rc < 0) {
      logger()->warn("review worktree prune({}) failed: {} - continuing with re-add", sid, store_git::message(rc));
    }
  }
  stdfs::path parent = w.parent_path();
  {
    std::error_code ec;
    stdfs::create_directories(parent, ec);
    if (ec) throw Error::fs("create_dir_all", parent, ec);
  }
  if (exists_no_follow(w)) remove_or_quarantine_stale_worktree(w, sid);
  stdfs::path admin = admin_entry(bare.get(), sid);
  if (exists_no_follow(admin)) {
    std::error_code ec;
    stdfs::remove_all(admin, ec);
    if (ec) throw Error::fs("remove_dir_all (stale review worktree admin)", admin, ec);
  }
  if (size_t n = remove_stale_temp_branch_admin_entries(bare.get(), sid); n > 0) {
    logger()->warn("review worktree: removed {} stale temp-branch worktree admin entries for session {}", n, sid);
  }
  // The admin entries were deleted on disk, past the open handle, so a fresh one is used from here
  // on. The target is a plain id and outlives the old handle; the commit has to be looked up
  // through the new one.
  bare = steps::open_bare(bare_repo);
  drop_orphan_temp_branch(bare.get(), sid);

  git_commit* raw_commit = nullptr;
  if (int rc = git_commit_lookup(&raw_commit, bare.get(), &*target); rc < 0) {
    throw Error::git_last(sid, "find review commit", rc);
  }
  store_git::CommitPtr commit(raw_commit);
  store_git::RepoPtr wt = steps::add_on_temp_branch(
      bare.get(), sid, w, commit.get(), review,
      {"create temp review worktree branch", "find_reference (temp review branch)", "open_from_worktree (review)",
       "reference_symbolic (HEAD -> review ref)", "vornelith review: attach HEAD",
       "review worktree: failed to drop temp branch {}: {}"});
  force_checkout_review_head(wt.get(), sid);
  return w;
}

}  // namespace vornelith::ruzorivuv::worktree
