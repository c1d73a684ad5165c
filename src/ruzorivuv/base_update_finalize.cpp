// Making the rewritten chain the session's line: the old tip archived, the line moved only while
// it still holds the tip the plan saw, the worktree checked out, the progress record dropped.

#include <fmt/format.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "environment/git_door.hpp"
#include "common/utf8.hpp"
#include "ruzorivuv/base_update.hpp"
#include "ruzorivuv/claims.hpp"
#include "ruzorivuv/store_git.hpp"

namespace vornelith::ruzorivuv::base_update {

namespace {

using environment::CommitPtr;
using environment::DiffPtr;
using environment::ReferencePtr;
using environment::RepoPtr;
using environment::StatusListPtr;
using environment::TreePtr;

void check(int rc, std::string_view op) {
  if (rc < 0) throw Error::git_rc(op, rc);
}

std::function<void()>& line_update_hook() {
  static std::function<void()> hook;
  return hook;
}

bool is_payload_path(std::string_view path) { return path == ".vorn" || path.starts_with(".vorn/"); }

TreePtr commit_tree(git_repository* repo, const git_oid& id, std::string_view op) {
  git_commit* c = nullptr;
  check(git_commit_lookup(&c, repo, &id), op);
  CommitPtr commit(c);
  git_tree* t = nullptr;
  check(git_commit_tree(&t, commit.get()), op);
  return TreePtr(t);
}

// Something on disk at the path, or a non-directory at one of its parents: a forced checkout of
// a commit that adds the path would overwrite it.
bool occupied_on_disk(const stdfs::path& worktree, const std::string& path) {
  struct stat st{};
  if (::lstat((worktree / path).c_str(), &st) == 0) return true;
  for (stdfs::path p = stdfs::path(path).parent_path(); !p.empty(); p = p.parent_path()) {
    if (::lstat((worktree / p).c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  }
  return false;
}

// Tracked changes (payload aside), plus files git does not track where the final tip adds a path.
size_t uncommitted_changes(git_repository* store, git_repository* wrepo, const stdfs::path& worktree,
                           const git_oid& original_tip, const git_oid& final_tip) {
  // The paths the final tip adds, read from the store first: the step below reads the worktree alone.
  std::vector<std::string> added;
  if (!git_oid_equal(&original_tip, &final_tip)) {
    TreePtr old_tree = commit_tree(store, original_tip, "worktree status before final checkout");
    TreePtr new_tree = commit_tree(store, final_tip, "worktree status before final checkout");
    git_diff* diff_raw = nullptr;
    check(git_diff_tree_to_tree(&diff_raw, store, old_tree.get(), new_tree.get(), nullptr),
          "worktree status before final checkout");
    DiffPtr diff(diff_raw);
    const size_t deltas = git_diff_num_deltas(diff.get());
    for (size_t i = 0; i < deltas; ++i) {
      const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
      if (d->status != GIT_DELTA_ADDED || !d->new_file.path) continue;
      if (!is_payload_path(d->new_file.path)) added.emplace_back(d->new_file.path);
    }
  }
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  opts.flags = GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  std::set<std::string> counted;
  size_t count = 0;
  // Read where the worktree may be read: a sandboxed session's under its walls, its status and
  // what stands on disk where the tip adds a path (looked at by path, which its links may lead).
  environment::git_door::worktree_step(wrepo, [&](git_repository* on) {
    git_status_list* raw = nullptr;
    check(git_status_list_new(&raw, on, &opts), "worktree status before final checkout");
    StatusListPtr list(raw);
    const size_t n = git_status_list_entrycount(list.get());
    for (size_t i = 0; i < n; ++i) {
      const git_status_entry* e = git_status_byindex(list.get(), i);
      const git_diff_delta* d = e->head_to_index ? e->head_to_index : e->index_to_workdir;
      const char* path = nullptr;
      if (d) path = d->old_file.path ? d->old_file.path : d->new_file.path;
      if (path && is_payload_path(path)) continue;
      if (path) counted.insert(path);
      ++count;
    }
    for (const auto& path : added) {
      if (counted.count(path) || !occupied_on_disk(worktree, path)) continue;
      counted.insert(path);
      ++count;
    }
  });
  return count;
}

}  // namespace

void finalize_base_update(const stdfs::path& bare_repo, const stdfs::path& worktree, const ReplayPlan& plan,
                          const git_oid& final_tip) {
  RepoPtr repo;
  if (int rc = store_git::open_for_session(bare_repo, extract_short_sid_from_line(plan.line_refname), repo); rc < 0)
    throw Error::open_repo(bare_repo, store_git::message(rc));
  git_oid current;
  check(git_reference_name_to_id(&current, repo.get(), plan.line_refname.c_str()), "resolve line ref pre-finalize");
  const std::string expected_hex = environment::oid_to_hex(plan.original_line_tip);
  if (!git_oid_equal(&current, &plan.original_line_tip)) {
    throw Error::line_ref_moved(expected_hex, environment::oid_to_hex(current));
  }
  RepoPtr wrepo;
  {
    git_repository* raw = nullptr;
    if (int rc = environment::git_door::open(&raw, worktree.c_str()); rc < 0) {
      throw Error::open_repo(worktree, store_git::message(rc));
    }
    wrepo.reset(raw);
  }
  if (size_t changes = uncommitted_changes(repo.get(), wrepo.get(), worktree, plan.original_line_tip, final_tip)) {
    throw Error::stale(fmt::format(
        "worktree gained {} uncommitted change(s) during the base update; capture or discard them, then re-run",
        changes));
  }
  auto archive = publish::base_update_archive_refname(plan.line_refname, plan.original_line_tip);
  if (!archive) {
    throw Error::git("parse line ref for base-update archive",
                     "line ref is not under refs/vornelith/sessions/*/lines/*");
  }
  git_reference* out = nullptr;
  check(git_reference_create(&out, repo.get(), archive->c_str(), &plan.original_line_tip, 1,
                             "ruzorivuv base update: archive previous line tip"),
        "create base-update archive ref");
  git_reference_free(out);
  if (line_update_hook()) line_update_hook()();
  // Moved only while the line still holds the tip the plan saw: a checkpoint made since then
  // would otherwise be dropped from the line.
  int rc = git_reference_create_matching(&out, repo.get(), plan.line_refname.c_str(), &final_tip, 1,
                                         &plan.original_line_tip,
                                         "ruzorivuv base update: advance line to rewritten tip");
  if (rc == GIT_EMODIFIED) {
    git_oid now{};
    git_reference_name_to_id(&now, repo.get(), plan.line_refname.c_str());
    throw Error::line_ref_moved(expected_hex, environment::oid_to_hex(now));
  }
  check(rc, "update line ref");
  git_reference_free(out);
  git_checkout_options co = GIT_CHECKOUT_OPTIONS_INIT;
  co.checkout_strategy = GIT_CHECKOUT_FORCE;
  // Under the session's walls when it is sandboxed.
  environment::git_door::worktree_step(
      wrepo.get(), [&](git_repository* repo) { check(git_checkout_head(repo, &co), "checkout_head after rewrite"); },
      /*hold_still=*/true);
  try {
    delete_progress(repo.get(), extract_short_sid_from_line(plan.line_refname));
  } catch (const std::exception&) {
  }
}

void set_before_line_update_hook(std::function<void()> hook) { line_update_hook() = std::move(hook); }

}  // namespace vornelith::ruzorivuv::base_update
