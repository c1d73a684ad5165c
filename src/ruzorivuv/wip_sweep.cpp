/*
 * Deletes the WIP refs whose first parent can no longer be reached from a line or archive ref of
 * the bare repository. One revision walk from those refs first collects the reachable commits into
 * a set; then the WIP refs are iterated and each first parent is looked up there. A parent missing
 * from the set is tested again against the tips as they stand at that moment, and the ref is
 * deleted if that test also fails. The outcome sorts what was met into deleted, kept and skipped.
 */
#include "ruzorivuv/wip_sweep.hpp"

#include <set>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/tree_path_repair.hpp"

namespace vornelith::ruzorivuv::wip_sweep {

namespace {

using worktree::OidLess;

constexpr const char* kLineGlob = "refs/vornelith/sessions/*/lines/*";
constexpr const char* kArchiveGlob = "refs/vornelith/sessions/*/base-update-archive/*/*";
constexpr const char* kWipGlob = "refs/vornelith/wip/*/*";
// Bounds both loops of the sweep, so an iterator that keeps returning errors cannot spin forever.
// A success resets the count: 999 errors, one good entry and 999 more errors do not stop a loop.
constexpr int kMaxWalkFailuresInARow = 1000;

auto logger() { return log::get("vornelith::ruzorivuv::wip_sweep"); }

// Only negative codes throw; zero and positive results pass.
void check(int rc, std::string_view step) {
  if (rc < 0) throw environment::git2_error(step, rc);
}

// The direct targets of the store's lines and archives now.
std::vector<git_oid> current_tips(git_repository* repo) {
  std::vector<git_oid> tips;
  for (const char* glob : {kLineGlob, kArchiveGlob}) {
    store_git::visit_refs(repo, glob, [&](git_reference* ref) {
      if (auto c = environment::try_peel_to_commit(ref)) tips.push_back(*git_commit_id(c.get()));
      return true;
    });
  }
  return tips;
}

// The parent is reached by a line or archive as they stand now: a tip outside the set computed
// at the start (one that moved or appeared since) is asked directly; a tip inside it reaches
// nothing outside it.
bool reached_now(git_repository* repo, const git_oid& parent, const std::set<git_oid, OidLess>& reachable) {
  for (const auto& tip : current_tips(repo)) {
    if (reachable.count(tip)) continue;
    // The equality test is needed because libgit2 does not count a commit as its own descendant,
    // and a WIP taken directly on a tip has that tip as its parent.
    if (git_oid_equal(&tip, &parent) || git_graph_descendant_of(repo, &tip, &parent) == 1) return true;
  }
  return false;
}

}  // namespace

SweepOutcome sweep_orphan_wip_refs(const std::filesystem::path& bare_repo, const SweepHooks& hooks) {
  store_git::RepoPtr repo;
  check(store_git::open_exact(bare_repo, repo), "open bare repo");
  git_revwalk* raw_walk = nullptr;
  check(git_revwalk_new(&raw_walk, repo.get()), "revwalk");
  environment::RevwalkPtr walk(raw_walk);
  check(git_revwalk_sorting(walk.get(), GIT_SORT_TIME), "revwalk sorting");

  size_t pushed = 0;
  for (const char* glob : {kLineGlob, kArchiveGlob}) {
    check(store_git::visit_ref_names(repo.get(), glob,
                                     [&](std::string_view name) {
                                       if (!utf8::is_valid(name)) return true;
                                       // A ref that cannot be pushed is left out without ending
                                       // the sweep. The view is copied into a string because
                                       // libgit2 needs a terminated name.
                                       if (git_revwalk_push_ref(walk.get(), std::string(name).c_str()) == 0) ++pushed;
                                       return true;
                                     }),
          "references_glob");
  }
  std::set<git_oid, OidLess> reachable;
  if (pushed > 0) {
    int failures = 0;
    for (;;) {
      git_oid id;
      int rc = git_revwalk_next(&id, walk.get());
      if (rc == GIT_ITEROVER) break;
      if (rc < 0) {
        if (++failures >= kMaxWalkFailuresInARow) break;
        continue;
      }
      failures = 0;
      reachable.insert(id);
    }
  }
  if (hooks.after_reachable_set) hooks.after_reachable_set();

  SweepOutcome out;
  git_reference_iterator* raw_it = nullptr;
  check(git_reference_iterator_glob_new(&raw_it, repo.get(), kWipGlob), "references_glob");
  environment::ReferenceIteratorPtr it(raw_it);
  int failures = 0;
  for (;;) {
    git_reference* raw_ref = nullptr;
    int rc = git_reference_next(&raw_ref, it.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) {
      ++out.skipped;
      if (++failures >= kMaxWalkFailuresInARow) break;
      continue;
    }
    failures = 0;
    store_git::ReferencePtr ref(raw_ref);
    std::string_view name = git_reference_name(ref.get());
    const git_oid* target = git_reference_target(ref.get());
    // A symbolic ref has no direct target, so it is counted as skipped and left in place.
    if (!utf8::is_valid(name) || !target) {
      ++out.skipped;
      continue;
    }
    git_commit* raw_commit = nullptr;
    // When the target cannot be read as a commit there is no parent to judge, so the ref stays.
    if (git_commit_lookup(&raw_commit, repo.get(), target) != 0) {
      ++out.kept;
      continue;
    }
    store_git::CommitPtr commit(raw_commit);
    if (git_commit_parentcount(commit.get()) == 0) {
      ++out.kept;
      continue;
    }
    const git_oid* parent = git_commit_parent_id(commit.get(), 0);
    // The set lookup comes first because the second test lists the refs again. Example: the set
    // holds A and B, then a line moves to C; a WIP on C misses the set, but the fresh tip C equals
    // its parent and the ref is kept.
    if (reachable.count(*parent) || reached_now(repo.get(), *parent, reachable)) {
      ++out.kept;
      continue;
    }
    // Deleted only while it still names the commit examined here.
    if (int drc = git_reference_delete(ref.get()); drc < 0) {
      logger()->warn("ruzorivuv wip-sweep: failed to delete {}: {}", name, store_git::message(drc));
      ++out.skipped;
      continue;
    }
    // Stores a copy, since the view points into the reference freed at the end of this iteration.
    out.deleted.emplace_back(name);
  }
  return out;
}

}  // namespace vornelith::ruzorivuv::wip_sweep
