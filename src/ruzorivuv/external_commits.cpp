#include "ruzorivuv/external_commits.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "environment/git_door.hpp"
#include "environment/git_remote_config.hpp"
#include "environment/store_objects.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/publish.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/sync_points.hpp"
#include "ruzorivuv/sync_write.hpp"
#include "ruzorivuv/wip.hpp"

namespace vornelith::ruzorivuv::publish {

using environment::oid_to_hex;
using environment::parse_full_oid;

namespace {

constexpr size_t kWalkLimit = 10000;

store_git::RepoPtr open_bare(const std::filesystem::path& bare_repo) {
  store_git::RepoPtr repo;
  if (int rc = store_git::open_exact(bare_repo, repo); rc < 0) {
    throw Error::open_bare_repo(bare_repo, environment::redact_urls_in_text(store_git::message(rc)));
  }
  return repo;
}

std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

void set_ref(git_repository* repo, const std::string& name, const git_oid& id, const char* log, std::string_view step) {
  if (int rc = sync_write::set_ref(repo, name, id, log); rc < 0) throw Error::git_last(step, rc);
}

git_oid parse_oid(std::string_view hex, std::string_view step) {
  auto id = parse_full_oid(hex);
  if (!id) throw Error::git_op(step, fmt::format("invalid object id {}", hex));
  return *id;
}

store_git::CommitPtr find_commit(git_repository* repo, const git_oid& id, std::string_view step) {
  git_commit* raw = nullptr;
  if (int rc = git_commit_lookup(&raw, repo, &id); rc < 0) throw Error::git_last(step, rc);
  return store_git::CommitPtr(raw);
}

// The remote branch is still where the inspection saw it.
void recheck_remote_tip(git_repository* repo, const std::string& branch_ref, std::string_view branch,
                        const git_oid& inspected, const git_oid& published, const PublishAuth& auth) {
  auto now = remote_ref_tip(repo, branch_ref, auth);
  if (!now || !git_oid_equal(&*now, &inspected)) {
    throw Error::external_commits(branch, now ? oid_to_hex(*now) : "(deleted)", published);
  }
}

void push_expecting(git_repository* repo, const std::vector<std::string>& specs, const PublishAuth& auth,
                    const std::string& branch_ref, std::string_view branch, const git_oid& inspected,
                    const git_oid& published) {
  try {
    push_refspecs(repo, specs, auth, {{branch_ref, inspected}});
  } catch (const RemoteMoved& moved) {
    throw Error::external_commits(branch, moved.actual() ? oid_to_hex(*moved.actual()) : "(deleted)", published);
  }
}

}  // namespace

ExternalCommitInfo describe_commit(const git_oid& id, const git_commit* commit) {
  ExternalCommitInfo info;
  info.oid = oid_to_hex(id);
  // git_commit_summary takes a non-const commit only to cache the summary it returns.
  const char* summary = git_commit_summary(const_cast<git_commit*>(commit));
  info.title = summary && utf8::is_valid(summary) ? trim(summary) : std::string("(no commit message)");
  const git_signature* author = git_commit_author(commit);
  if (author && author->name && utf8::is_valid(author->name)) info.author_name = author->name;
  info.is_merge = git_commit_parentcount(commit) >= 2;
  return info;
}

std::string imported_message(const char* original, std::string_view external_oid) {
  std::string message = original && utf8::is_valid(original) ? std::string(original) : std::string("(no message)");
  if (message.empty() || message.back() != '\n') message += '\n';
  return fmt::format("{}\nVornelith-Kind: external\nVornelith-Imported-From-Oid: {}\n", message, external_oid);
}

std::optional<ExternalDivergence> inspect_external_commits_inner(const std::filesystem::path& bare_repo,
                                                                 std::string_view sid, std::string_view branch,
                                                                 const PublishAuth& auth) {
  auto repo = open_bare(bare_repo);
  git_repository* r = repo.get();
  const std::string published_ref = worktree::published_ref_name(sid);
  auto published = store_git::direct_target(r, published_ref);
  if (!published) {
    git_oid peeled;
    if (git_reference_name_to_id(&peeled, r, published_ref.c_str()) != 0) return std::nullopt;
    published = peeled;
  }
  const std::string branch_ref = "refs/heads/" + std::string(branch);
  auto remote_tip = remote_ref_tip(r, branch_ref, auth);
  if (!remote_tip) return std::nullopt;

  {
    environment::OpenedRemote remote;
    if (int rc = environment::open_remote(remote, r, "origin", GIT_DIRECTION_FETCH); rc < 0)
      throw Error::git_last("find_remote(origin) for external fetch", rc);
    auto creds = auth.connection_callback();
    git_fetch_options opts = environment::git2_options(git_fetch_options_init, GIT_FETCH_OPTIONS_VERSION);
    creds->attach(opts.callbacks);
    opts.update_fetchhead = 0;  // nothing reads FETCH_HEAD
    std::vector<std::string> specs = {fmt::format("+{}:refs/remotes/origin/{}", branch_ref, branch)};
    environment::StrArrayView arr(specs);
    sync_points::reach("ref-write: external fetch");
    if (int rc = remote.fetch(arr.get(), opts); rc < 0) throw Error::git_last("fetch external branch", rc);
    // The branch's commits this store already held in the session's own directory came with no
    // object: shared now, as the remote-tracking branch names them.
    environment::store_objects::share_fetched(environment::store_objects::store_dir(r));
  }

  if (auto remote_published = remote_ref_tip(r, published_ref, auth);
      remote_published && !git_oid_equal(&*remote_published, &*published)) {
    set_ref(r, published_ref, *remote_published, "ruzorivuv external check: refresh published ref",
            "refresh published ref from remote");
    published = remote_published;
  }
  if (git_oid_equal(&*remote_tip, &*published)) return std::nullopt;

  ExternalDivergence d;
  d.branch_name = std::string(branch);
  d.published_oid = oid_to_hex(*published);
  d.remote_tip = oid_to_hex(*remote_tip);
  bool met = false;
  git_oid current = *remote_tip;
  for (size_t compared = 0; compared < kWalkLimit; ++compared) {
    if (git_oid_equal(&current, &*published)) {
      met = true;
      break;
    }
    auto c = find_commit(r, current, "find external commit while inspecting");
    ExternalCommitInfo info = describe_commit(current, c.get());
    if (info.is_merge && !d.first_merge_oid) d.first_merge_oid = info.oid;
    d.commits.push_back(std::move(info));
    if (git_commit_parentcount(c.get()) == 0) break;
    const git_oid* parent = git_commit_parent_id(c.get(), 0);
    if (!parent) throw Error::git_op("resolve first parent while inspecting external commits", "no first parent");
    current = *parent;
  }
  std::reverse(d.commits.begin(), d.commits.end());
  if (!met) {
    d.import_block_reason = "the remote branch is not a straight continuation of the last Vornelith publish";
  } else if (d.first_merge_oid) {
    d.import_block_reason =
        fmt::format("commit {} is a merge commit, which Vornelith cannot import safely", d.first_merge_oid->substr(0, 8));
  }
  d.importable = !d.import_block_reason;
  return d;
}

std::optional<ImportOutcome> import_external_commits(const std::filesystem::path& bare_repo,
                                                     const std::filesystem::path& home, std::string_view sid,
                                                     std::string_view branch, PublishAuth auth) {
  auto d = inspect_external_commits_inner(bare_repo, sid, branch, auth);
  if (!d) return std::nullopt;
  if (!d->importable) throw Error::import_refused(branch, *d->import_block_reason);
  auto repo = open_bare(bare_repo);
  git_repository* r = repo.get();
  // The imported checkpoints are the session's own objects.
  if (int rc = store_git::scope_to_session(r, sid); rc < 0)
    throw Error::open_bare_repo(bare_repo, store_git::message(rc));
  const git_oid remote_tip = parse_oid(d->remote_tip, "parse remote tip");
  const git_oid published = parse_oid(d->published_oid, "parse published oid");
  const std::string branch_ref = "refs/heads/" + std::string(branch);
  recheck_remote_tip(r, branch_ref, branch, remote_tip, published, auth);
  sync_points::reach("external: remote checked");

  std::optional<std::string> current_line;
  try {
    current_line = require_current_line_refname(r, sid);
  } catch (const Error&) {
  }
  std::string target;
  bool onto_current = false;
  if (current_line) {
    auto tip = store_git::direct_target(r, *current_line);
    if (tip && git_oid_equal(&*tip, &published)) {
      target = *current_line;
      onto_current = true;
    }
  }
  if (!onto_current) {
    for (int attempt = 0; attempt < 16 && target.empty(); ++attempt) {
      std::string name = worktree::line_ref_name(sid, new_short_sid());
      git_reference* raw = nullptr;
      int rc = git_reference_lookup(&raw, r, name.c_str());
      git_reference_free(raw);
      if (rc == GIT_ENOTFOUND || rc == GIT_EUNBORNBRANCH) {
        target = name;
      } else if (rc < 0) {
        throw Error::git_last("check import line ref", rc);
      }
    }
    if (target.empty()) throw Error::git_op("create import line ref", "could not allocate a unique line ref");
  }

  store_git::SignaturePtr committer = store_git::store_signature(r);
  if (!committer) throw Error::git_op("signature (external import)", "no signature could be made");
  git_oid parent_id = published;
  for (const auto& info : d->commits) {
    const git_oid external_id = parse_oid(info.oid, "parse external commit oid");
    auto external = find_commit(r, external_id, "find external commit");
    ensure_no_runtime_files_in_code_tree(external.get());
    git_tree* raw_tree = nullptr;
    if (int rc = git_commit_tree(&raw_tree, external.get()); rc < 0) throw Error::git_last("load external commit tree", rc);
    environment::TreePtr tree(raw_tree);
    auto parent = find_commit(r, parent_id, "find imported parent");
    std::string message = imported_message(git_commit_message(external.get()), info.oid);
    const git_commit* parents[1] = {parent.get()};
    git_oid imported;
    if (int rc = git_commit_create(&imported, r, nullptr, git_commit_author(external.get()), committer.get(), nullptr,
                                   message.c_str(), tree.get(), 1, parents);
        rc < 0) {
      throw Error::git_last("write external checkpoint", rc);
    }
    parent_id = imported;
  }
  const git_oid imported_tip = parent_id;
  const std::string tip_hex = oid_to_hex(imported_tip);
  sync_points::reach("external: commits written");

  // The worktree's uncommitted changes are kept as a WIP on the old tip before the forced
  // checkout below replaces its files.
  ImportOutcome out{tip_hex, target, d->commits.size(), onto_current, std::nullopt};
  environment::RepoPtr worktree_repo;
  if (onto_current) {
    // Without the worktree its files would stay the old tip's while the line moves on, and the
    // next checkpoint would take them back out: nothing is pushed.
    git_repository* raw = nullptr;
    if (int rc = environment::git_door::open_ext(&raw, worktree::session_worktree_path(home, sid).c_str(),
                                                 GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
        rc < 0)
      throw Error::git_last("open the session's worktree before import", rc);
    worktree_repo.reset(raw);
    try {
      if (auto wip = worktree::capture_wip_in_repo(raw, sid, "before importing external commits", std::nullopt))
        out.wip_ref = worktree::wip_ref_name(sid, wip->wip_id);
    } catch (const std::exception& e) {
      throw Error::git_op("capture uncommitted changes before import", e.what());
    }
  }

  push_expecting(r,
                 {fmt::format("+{}:{}", tip_hex, branch_ref), fmt::format("+{}:{}", tip_hex, target),
                  fmt::format("+{}:{}", tip_hex, worktree::published_ref_name(sid))},
                 auth, branch_ref, branch, remote_tip, published);

  set_ref(r, target, imported_tip, "ruzorivuv import external commits: advance line", "advance import line ref");
  set_ref(r, worktree::published_ref_name(sid), imported_tip, "ruzorivuv import external commits: advance published",
          "advance published ref after import");
  set_ref(r, "refs/remotes/origin/" + std::string(branch), imported_tip, "ruzorivuv import external commits: tracking",
          "update tracking ref after import");

  if (onto_current) {
    git_checkout_options opts = environment::git2_options(git_checkout_options_init, GIT_CHECKOUT_OPTIONS_VERSION);
    opts.checkout_strategy = GIT_CHECKOUT_FORCE;
    // Under the session's walls when it is sandboxed.
    environment::git_door::worktree_step(
        worktree_repo.get(),
        [&](git_repository* repo) {
          if (int rc = git_checkout_head(repo, &opts); rc < 0)
            throw Error::git_last("checkout imported external commits", rc);
        },
        /*hold_still=*/true);
  }
  return out;
}

bool discard_external_commits(const std::filesystem::path& bare_repo, std::string_view sid, std::string_view branch,
                              PublishAuth auth) {
  auto d = inspect_external_commits_inner(bare_repo, sid, branch, auth);
  if (!d) return false;
  auto repo = open_bare(bare_repo);
  git_repository* r = repo.get();
  const git_oid published = parse_oid(d->published_oid, "parse published oid for discard");
  const git_oid remote_tip = parse_oid(d->remote_tip, "parse remote tip for discard");
  const std::string branch_ref = "refs/heads/" + std::string(branch);
  recheck_remote_tip(r, branch_ref, branch, remote_tip, published, auth);
  sync_points::reach("external: remote checked");
  push_expecting(r, {fmt::format("+{}:{}", oid_to_hex(published), branch_ref)}, auth, branch_ref, branch, remote_tip,
                 published);
  set_ref(r, "refs/remotes/origin/" + std::string(branch), published, "ruzorivuv discard external commits: tracking",
          "update tracking ref after discard");
  return true;
}

}  // namespace vornelith::ruzorivuv::publish
