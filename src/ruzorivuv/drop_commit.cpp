#include "ruzorivuv/drop_commit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/log.hpp"
#include "environment/git_door.hpp"
#include "common/utf8.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/store_git.hpp"

namespace vornelith::ruzorivuv::drop_commit {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::ruzorivuv::drop_commit"); }

constexpr const char* kReflog = "ruzorivuv drop_commit_with_cascade";

std::optional<git_oid> base_tip(git_repository* repo, std::string_view base_branch) {
  std::string_view name = base_branch;
  if (name.substr(0, 7) == "origin/") name.remove_prefix(7);
  for (std::string candidate : {"refs/heads/" + std::string(name), "refs/remotes/origin/" + std::string(name)}) {
    git_oid id;
    if (git_reference_name_to_id(&id, repo, candidate.c_str()) == 0) return id;
  }
  return std::nullopt;
}

// `a` is `b` or descends from it; a failing test counts as no.
bool is_or_descends(git_repository* repo, const git_oid& a, const git_oid& b) {
  return git_oid_equal(&a, &b) || git_graph_descendant_of(repo, &a, &b) == 1;
}

struct Line {
  std::string name;
  git_oid tip;
};

}  // namespace

Error Error::open_bare_repo(const stdfs::path& path, std::string_view cause) {
  return {Kind::OpenBareRepo, fmt::format("failed to open bare repo {}: {}", utf8::to_valid(path.native()), cause)};
}
Error Error::not_on_any_line(std::string_view sid, std::string_view commit_hex) {
  return {Kind::NotOnAnyLine,
          fmt::format("commit {} is not reachable from any line ref under refs/vornelith/sessions/{}/lines/* - nothing "
                      "to drop",
                      commit_hex, sid)};
}
Error Error::root_commit(std::string_view commit_hex) {
  return {Kind::RootCommit,
          fmt::format("commit {} has no parent (root of the repo); substrate cannot rewind past it", commit_hex)};
}
Error Error::on_base_branch(std::string_view commit_hex, std::string_view base_branch) {
  return {Kind::OnBaseBranch,
          fmt::format("commit {} is on the base branch ({}), not session work; the SessionRecoveryPanel should not have "
                      "offered it as a drop target",
                      commit_hex, base_branch)};
}
Error Error::git_op(std::string_view op, std::string_view cause) {
  return {Kind::GitOp, fmt::format("git op {} failed: {}", op, cause), std::string(op)};
}

vornelith::Error Error::to_error() const {
  switch (kind_) {
    case Kind::NotOnAnyLine:
    case Kind::RootCommit:
    case Kind::OnBaseBranch: return vornelith::Error::invalid_operation(what());
    default: return vornelith::Error::internal(what());
  }
}

DropOutcome drop_commit_from_session_lines(const stdfs::path& bare_repo, std::string_view sid, const git_oid& target,
                                           std::string_view base_branch) {
  store_git::RepoPtr repo;
  if (int rc = store_git::open_exact(bare_repo, repo); rc < 0) {
    throw Error::open_bare_repo(bare_repo, store_git::message(rc));
  }
  std::string target_hex = environment::oid_to_hex(target);
  git_commit* raw = nullptr;
  if (int rc = git_commit_lookup(&raw, repo.get(), &target); rc < 0) {
    throw Error::git_op("find target commit", store_git::message(rc));
  }
  store_git::CommitPtr commit(raw);

  std::optional<git_oid> base = base_tip(repo.get(), base_branch);
  if (base && is_or_descends(repo.get(), *base, target)) throw Error::on_base_branch(target_hex, base_branch);
  if (git_commit_parentcount(commit.get()) == 0) throw Error::root_commit(target_hex);
  git_oid parent = *git_commit_parent_id(commit.get(), 0);

  std::vector<Line> affected;
  int rc = store_git::visit_refs(repo.get(), worktree::line_glob(sid), [&](git_reference* ref) {
    std::string_view name = git_reference_name(ref);
    if (!utf8::is_valid(name) || worktree::is_wip_update_line_ref(name)) return true;
    const git_oid* tip = git_reference_target(ref);
    if (!tip) return true;
    if (is_or_descends(repo.get(), *tip, target)) affected.push_back({std::string(name), *tip});
    return true;
  });
  if (rc < 0) throw Error::git_op("references_glob(lines)", store_git::message(rc));
  if (affected.empty()) throw Error::not_on_any_line(sid, target_hex);

  std::set<std::string> dropped;
  for (const auto& line : affected) {
    git_revwalk* raw_walk = nullptr;
    if (int wrc = git_revwalk_new(&raw_walk, repo.get()); wrc < 0) {
      throw Error::git_op("revwalk for dropped set", store_git::message(wrc));
    }
    environment::RevwalkPtr walk(raw_walk);
    if (int prc = git_revwalk_push(walk.get(), &line.tip); prc < 0) {
      throw Error::git_op("revwalk push(tip)", store_git::message(prc));
    }
    if (int hrc = git_revwalk_hide(walk.get(), &parent); hrc < 0) {
      throw Error::git_op("revwalk hide(new_tip)", store_git::message(hrc));
    }
    for (;;) {
      git_oid id;
      int nrc = git_revwalk_next(&id, walk.get());
      if (nrc == GIT_ITEROVER) break;
      if (nrc < 0) throw Error::git_op("revwalk collect", store_git::message(nrc));
      dropped.insert(environment::oid_to_hex(id));
    }
  }

  DropOutcome out;
  for (const auto& line : affected) {
    git_reference* moved = nullptr;
    int mrc = git_reference_create(&moved, repo.get(), line.name.c_str(), &parent, 1, kReflog);
    git_reference_free(moved);
    if (mrc < 0) throw Error::git_op("rewind line ref", store_git::message(mrc));
    out.rewound_lines.push_back(line.name);
  }
  out.dropped_commits.assign(dropped.begin(), dropped.end());
  if (!base || !is_or_descends(repo.get(), *base, parent)) out.new_current_checkpoint = environment::oid_to_hex(parent);
  return out;
}

DropOutcome drop_checkpoint_with_cascade_blocking(const stdfs::path& bare_repo, std::string_view sid,
                                                  const git_oid& commit, std::string_view base_branch,
                                                  const stdfs::path& worktree) {
  DropOutcome out;
  try {
    out = drop_commit_from_session_lines(bare_repo, sid, commit, base_branch);
  } catch (const Error& e) {
    throw e.to_error();
  }
  std::error_code ec;
  if (!stdfs::exists(worktree, ec)) return out;
  store_git::RepoPtr wt;
  if (store_git::open_exact(worktree, wt) < 0) return out;
  // Only a worktree whose own line went back is brought to the parent; one on another line keeps
  // its uncommitted work.
  git_reference* head = nullptr;
  if (git_reference_lookup(&head, wt.get(), "HEAD") != 0) return out;
  store_git::ReferencePtr owned(head);
  const char* target = git_reference_type(head) == GIT_REFERENCE_SYMBOLIC ? git_reference_symbolic_target(head) : nullptr;
  if (!target || std::find(out.rewound_lines.begin(), out.rewound_lines.end(), target) == out.rewound_lines.end()) {
    return out;
  }
  git_checkout_options opts = environment::git2_options(git_checkout_options_init, GIT_CHECKOUT_OPTIONS_VERSION);
  opts.checkout_strategy = GIT_CHECKOUT_FORCE;
  // The worktree is the agent's when the session is sandboxed: written under its walls.
  int rc = 0;
  environment::git_door::worktree_step(
      wt.get(), [&](git_repository* repo) { rc = git_checkout_head(repo, &opts); }, /*hold_still=*/true);
  if (rc < 0) {
    logger()->warn("drop_checkpoint_with_cascade: checkout_head failed for {}: {}",
                   utf8::to_valid(worktree.native()), store_git::message(rc));
  }
  return out;
}

}  // namespace vornelith::ruzorivuv::drop_commit
