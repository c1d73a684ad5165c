// What a base update has to move: the session's line, the base tip, the point where the line
// left the base and the commits to replay.

#include <fmt/format.h>

#include "common/log.hpp"
#include "environment/git_door.hpp"
#include "environment/store_objects.hpp"
#include "ruzorivuv/base_update.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/store_git.hpp"

namespace vornelith::ruzorivuv::base_update {

namespace {

using environment::ReferencePtr;
using environment::RepoPtr;
using environment::RevwalkPtr;

// The store, for work on the session `sid` (its own objects).
RepoPtr open_or_fail(const stdfs::path& path, std::string_view sid) {
  RepoPtr repo;
  if (int rc = store_git::open_for_session(path, sid, repo); rc < 0) throw Error::open_repo(path, store_git::message(rc));
  return repo;
}

void check(int rc, std::string_view op) {
  if (rc < 0) throw Error::git_rc(op, rc);
}

}  // namespace

// The name comes from the worktree's HEAD, read without following it to a commit, so what comes
// back is the ref HEAD names and not an oid. A detached HEAD is not symbolic and throws
// head_unresolved; so does a HEAD on a ref outside the session's line prefix, such as
// refs/heads/main.
std::string current_line_refname(const stdfs::path& bare_repo, std::string_view sid) {
  RepoPtr repo = open_or_fail(bare_repo, sid);
  const std::string name(sid);
  git_repository* wrepo_raw = nullptr;
  if (environment::git_door::open_worktree_entry(&wrepo_raw, repo.get(), name) != 0) throw Error::no_worktree(sid);
  RepoPtr wrepo(wrepo_raw);
  git_reference* head_raw = nullptr;
  if (git_reference_lookup(&head_raw, wrepo.get(), "HEAD") != 0) throw Error::head_unresolved(sid);
  ReferencePtr head(head_raw);
  if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) throw Error::head_unresolved(sid);
  // Copied into a string because the target belongs to `head`, which is freed on return.
  std::string target = git_reference_symbolic_target(head.get());
  if (!target.starts_with(worktree::line_prefix(sid))) throw Error::head_unresolved(sid);
  return target;
}

std::optional<git_oid> resolve_upstream_base_tip(git_repository* repo, std::string_view branch) {
  // "origin/main" and "main" both become "main": refs/heads/main is tried first, then
  // refs/remotes/origin/main, so a local branch wins over the remote-tracking one.
  std::string_view name = branch.starts_with("origin/") ? branch.substr(7) : branch;
  for (const auto& ref : {fmt::format("refs/heads/{}", name), fmt::format("refs/remotes/origin/{}", name)}) {
    git_oid oid;
    if (git_reference_name_to_id(&oid, repo, ref.c_str()) == 0) return oid;
  }
  return std::nullopt;
}

// "refs/vornelith/sessions/ab12/lines/x" gives "ab12". With no slash left after the prefix, find
// returns npos and the whole rest is returned. The shape of the name is not checked here.
std::string extract_short_sid_from_line(std::string_view ref_name) {
  constexpr std::string_view kPrefix = "refs/vornelith/sessions/";
  if (ref_name.starts_with(kPrefix)) ref_name.remove_prefix(kPrefix.size());
  return std::string(ref_name.substr(0, ref_name.find('/')));
}

std::optional<ReplayPlan> plan_base_update(const stdfs::path& bare_repo, std::string_view sid,
                                           std::string_view base_branch) {
  std::string line = current_line_refname(bare_repo, sid);
  RepoPtr repo = open_or_fail(bare_repo, sid);
  // The new base may be commits of the user's own, which lie in the store's own objects: shared
  // first, where the session's agent reads them and its work counts them present.
  try {
    // A failure here is only logged; planning goes on with the objects as they stand.
    environment::store_objects::share_fetched(environment::store_objects::store_dir(repo.get()));
  } catch (const vornelith::Error& e) {
    log::get("vornelith::ruzorivuv::base_update")->warn("The shared history of {} is not up to date: {}", bare_repo.string(), e.message());
  }
  git_oid tip;
  check(git_reference_name_to_id(&tip, repo.get(), line.c_str()), "resolve line ref");
  std::optional<git_oid> new_base = resolve_upstream_base_tip(repo.get(), base_branch);
  if (!new_base) throw Error::base_branch_not_found(sid, base_branch);
  if (git_oid_equal(&tip, &*new_base)) return std::nullopt;
  git_oid old_base;
  check(git_merge_base(&old_base, repo.get(), &tip, &*new_base), "merge_base(line_tip, new_base)");
  // The merge base being the new base means the line already contains it: with base A-B and line
  // A-B-X there is nothing to move. With base A-B and line A-X the merge base is A and a plan
  // follows. A line still at A gets a plan too, with no commits to replay.
  if (git_oid_equal(&old_base, &*new_base)) return std::nullopt;

  git_revwalk* walk_raw = nullptr;
  check(git_revwalk_new(&walk_raw, repo.get()), "revwalk for replay plan");
  RevwalkPtr walk(walk_raw);
  // Parents come out before their children, so the commits are collected oldest first, the order a
  // replay needs.
  check(git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_REVERSE), "revwalk set_sorting");
  check(git_revwalk_push(walk.get(), &tip), "revwalk push(line_tip)");
  check(git_revwalk_hide(walk.get(), &old_base), "revwalk hide(old_base)");
  ReplayPlan plan;
  git_oid next;
  int rc = 0;
  while ((rc = git_revwalk_next(&next, walk.get())) == 0) plan.commits.push_back(next);
  // The normal end of the walk, GIT_ITEROVER, is itself negative, so it must be let through before
  // check sees the code.
  if (rc != GIT_ITEROVER) check(rc, "revwalk collect");
  plan.line_refname = std::move(line);
  plan.old_base = old_base;
  plan.new_base = *new_base;
  // finalize_base_update compares the line with this tip and refuses to move it if they differ.
  plan.original_line_tip = tip;
  return plan;
}

}  // namespace vornelith::ruzorivuv::base_update
