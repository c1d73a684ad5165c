#include "ruzorivuv/publish.hpp"

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "environment/store_objects.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/record_commit.hpp"
#include "ruzorivuv/record_time.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/sync_points.hpp"
#include "ruzorivuv/sync_write.hpp"
#include "ruzorivuv/sync_refs.hpp"
#include "ruzorivuv/sync_worktree.hpp"

namespace vornelith::ruzorivuv::publish {

using environment::oid_to_hex;
using store_git::CommitPtr;

namespace {

void set_ref(git_repository* repo, const std::string& name, const git_oid& id, const char* log, std::string_view step) {
  if (int rc = sync_write::set_ref(repo, name, id, log); rc < 0) throw Error::git_last(step, rc);
}

bool has_object(git_repository* repo, const git_oid& id) {
  git_odb* odb = nullptr;
  const bool found = git_repository_odb(&odb, repo) == 0 && git_odb_exists(odb, &id);
  git_odb_free(odb);
  return found;
}

// "20260102T030405Z" of the records' clock: a ref name's part (no ":").
std::string ref_time() {
  std::string out;
  for (char c : record_time::now_text().substr(0, 19))
    if (c != '-' && c != ':') out += c;
  return out + "Z";
}

// Before a forced publish of `tip` over the branch at `remote_tip`: the commits that only the
// remote tip reaches (not the tip, not the session's last published tip) go to a ref of their
// own on `origin` first; none when there are none. `repo` is the session's handle: a remote tip
// it lacks is fetched into the session's own objects.
std::optional<OverwrittenCommits> keep_overwritten(git_repository* repo, std::string_view sid, std::string_view branch,
                                                   const git_oid& remote_tip, const git_oid& tip,
                                                   const std::optional<git_oid>& published, const PublishAuth& auth) {
  const std::string branch_ref = "refs/heads/" + std::string(branch);
  if (!has_object(repo, remote_tip)) {
    std::optional<git_oid> fetched = fetch_remote_ref_for_session(repo, sid, branch_ref, auth);
    // Moved again since it was looked at: the next try sees where it is now.
    if (!has_object(repo, remote_tip))
      throw Error::external_commits(branch, fetched ? oid_to_hex(*fetched) : "(deleted)", published);
  }
  git_revwalk* raw = nullptr;
  if (int rc = git_revwalk_new(&raw, repo); rc < 0) throw Error::git_last("walk overwritten commits", rc);
  environment::RevwalkPtr walk(raw);
  git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
  if (int rc = git_revwalk_push(walk.get(), &remote_tip); rc < 0) throw Error::git_last("walk overwritten commits", rc);
  if (int rc = git_revwalk_hide(walk.get(), &tip); rc < 0) throw Error::git_last("walk overwritten commits", rc);
  if (published && has_object(repo, *published))
    if (int rc = git_revwalk_hide(walk.get(), &*published); rc < 0) throw Error::git_last("walk overwritten commits", rc);
  OverwrittenCommits kept;
  git_oid id;
  while (kept.count < kOverwrittenWalkLimit && git_revwalk_next(&id, walk.get()) == 0) {
    ++kept.count;
    if (kept.commits.size() == kNamedOverwritten) continue;
    git_commit* found = nullptr;
    if (int rc = git_commit_lookup(&found, repo, &id); rc < 0) throw Error::git_last("describe overwritten commit", rc);
    CommitPtr commit(found);
    kept.commits.push_back(describe_commit(id, commit.get()));
  }
  if (kept.count == 0) return std::nullopt;
  kept.remote_tip = oid_to_hex(remote_tip);
  kept.ref = fmt::format("{}{}/{}-{}", kOverwrittenRoot, branch, ref_time(), kept.remote_tip.substr(0, 8));
  // A new ref: the push refuses one that is there already.
  push_refspecs(repo, {kept.remote_tip + ":" + kept.ref}, auth, {{kept.ref, std::nullopt}});
  sync_points::reach("publish: overwritten kept");
  return kept;
}

}  // namespace

std::string encode_publish_record(std::string_view sid, std::string_view branch, std::string_view line_ref,
                                  const git_oid& tip, std::string_view ts) {
  return encode_publish_record(
      PublishRecord{1, std::string(sid), std::string(branch), std::string(line_ref), oid_to_hex(tip), std::string(ts)});
}

std::string encode_publish_record(const PublishRecord& record) {
  return codec::dump_pretty(codec::Codec<PublishRecord>::encode(record), 2);
}

std::vector<std::string> payload_refspecs_for_session(git_repository* repo, std::string_view sid) {
  std::vector<std::string> out;
  if (!sync_refs::is_safe_sid(sid)) return out;
  environment::RepoPtr payloads;
  try {
    payloads = vorn::open_payload_repository(repo);
  } catch (const std::exception&) {
    return out;
  }
  store_git::visit_ref_names(payloads.get(), sync_refs::payload_glob(sid), [&](std::string_view name) {
    if (utf8::is_valid(name)) out.push_back(fmt::format("+{0}:{0}", name));
    return true;
  });
  return out;
}

void push_payload_refspecs(git_repository* repo, const std::vector<std::string>& refspecs, const PublishAuth& auth) {
  if (refspecs.empty()) return;
  environment::RepoPtr payloads;
  try {
    payloads = vorn::open_payload_repository(repo);
  } catch (const std::exception& e) {
    throw Error::git_op("open payload repository", e.what());
  }
  push_refspecs(payloads.get(), refspecs, auth);
}

std::string require_current_line_refname(git_repository* repo, std::string_view sid) {
  auto wt = sync_worktree::open_session_worktree(repo, sid);
  if (!wt) throw Error::current_line_unresolved(sid);
  auto target = sync_worktree::head_target(wt.get());
  if (!target || !target->starts_with(worktree::line_prefix(sid))) throw Error::current_line_unresolved(sid);
  return *target;
}

bool commit_is_vornelith_checkpoint(const git_commit* commit) {
  const char* raw = git_commit_message(commit);
  if (!raw) return false;
  std::string_view message(raw);
  if (!utf8::is_valid(message)) return false;
  size_t start = 0;
  while (start <= message.size()) {
    size_t nl = message.find('\n', start);
    std::string_view line = message.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.starts_with("Vornelith-Kind:")) return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

void ensure_no_runtime_files_in_code_tree(const git_commit* commit) {
  git_tree* raw = nullptr;
  if (int rc = git_commit_tree(&raw, commit); rc < 0) throw Error::git_last("load publish tree", rc);
  environment::TreePtr tree(raw);
  if (git_tree_entry_byname(tree.get(), ".vorn")) throw Error::runtime_files_in_tree();
}

std::optional<std::string> short_sid_from_line_ref(std::string_view ref) {
  if (!ref.starts_with(sync_refs::kSessionsRoot)) return std::nullopt;
  std::string_view rest = ref.substr(sync_refs::kSessionsRoot.size());
  size_t at = rest.find("/lines/");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return std::string(rest.substr(0, at));
}

PublishOutcome publish_session(const std::filesystem::path& bare_repo, std::string_view sid, std::string_view branch,
                               const PublishAuth& auth, bool allow_clobber) {
  if (branch.empty()) throw Error::no_branch_name(sid);
  store_git::RepoPtr repo;
  if (int rc = store_git::open_exact(bare_repo, repo); rc < 0) {
    throw Error::open_bare_repo(bare_repo, environment::redact_urls_in_text(store_git::message(rc)));
  }
  git_repository* r = repo.get();
  // The publish log is the session's own.
  if (int rc = store_git::scope_to_session(r, sid); rc < 0)
    throw Error::open_bare_repo(bare_repo, environment::redact_urls_in_text(store_git::message(rc)));

  const std::string line_ref = require_current_line_refname(r, sid);
  if (worktree::is_wip_update_line_ref(line_ref)) throw Error::current_line_unresolved(sid);
  CommitPtr tip_commit;
  {
    git_reference* raw = nullptr;
    if (int rc = git_reference_lookup(&raw, r, line_ref.c_str()); rc < 0) throw Error::git_last("resolve line ref tip", rc);
    environment::ReferencePtr ref(raw);
    git_object* obj = nullptr;
    if (int rc = git_reference_peel(&obj, ref.get(), GIT_OBJECT_COMMIT); rc < 0)
      throw Error::git_last("resolve line ref tip", rc);
    tip_commit.reset(reinterpret_cast<git_commit*>(obj));
  }
  if (!commit_is_vornelith_checkpoint(tip_commit.get())) throw Error::no_saved_checkpoint(sid);
  ensure_no_runtime_files_in_code_tree(tip_commit.get());
  const git_oid tip = *git_commit_id(tip_commit.get());

  const std::string branch_ref = "refs/heads/" + std::string(branch);
  const std::string published_ref = worktree::published_ref_name(sid);
  const std::string log_ref = sync_refs::publish_log_ref(sid);
  const std::optional<git_oid> published = store_git::direct_target(r, published_ref);

  std::vector<ExpectedRemote> expected;
  std::optional<OverwrittenCommits> overwritten;
  std::optional<git_oid> remote_tip = remote_ref_tip(r, branch_ref, auth);
  if (!allow_clobber) {
    if (remote_tip && !git_oid_equal(&*remote_tip, &tip) &&
        (!published || !git_oid_equal(&*remote_tip, &*published))) {
      throw Error::external_commits(branch, oid_to_hex(*remote_tip), published);
    }
  } else if (remote_tip && !git_oid_equal(&*remote_tip, &tip)) {
    overwritten = keep_overwritten(r, sid, branch, *remote_tip, tip, published, auth);
  }
  // The push goes through only while the branch is still where it was seen (and kept from) here.
  expected.push_back({branch_ref, remote_tip});
  sync_points::reach("publish: remote checked");

  CommitPtr previous_log = store_git::commit_of_ref(r, log_ref);
  const std::string ts = record_time::now_text();
  const std::string bytes = encode_publish_record(sid, branch, line_ref, tip, ts);
  std::vector<const git_commit*> parents;
  if (previous_log) parents.push_back(previous_log.get());
  parents.push_back(tip_commit.get());
  const std::string tip_hex = oid_to_hex(tip);
  auto written = record_commit::write(
      r, std::make_pair(std::string("publish.json"), bytes), parents,
      [&](std::string_view signer) { return fmt::format("Published {} at {} by {}", tip_hex.substr(0, 8), ts, signer); },
      {"write publish.json blob", "treebuilder (publish-log)", "tb.insert (publish.json)", "tb.write (publish-log)",
       "find_tree (publish-log)", "signature (publish-log)", "commit (publish-log)"});
  if (written.failure) {
    if (written.failure->rc == -1 && written.failure->step == "signature (publish-log)")
      throw Error::git_op(written.failure->step, "no signature could be made");
    throw Error::git_last(written.failure->step, written.failure->rc);
  }
  const git_oid log_commit = written.written->id;
  const std::string log_hex = oid_to_hex(log_commit);

  std::vector<std::string> refspecs = {
      fmt::format("+{}:{}", tip_hex, branch_ref),
      fmt::format("+{}:{}", tip_hex, published_ref),
      fmt::format("{}:{}", log_hex, log_ref),
  };
  const std::vector<std::string> payload_specs = payload_refspecs_for_session(r, sid);
  try {
    push_payload_refspecs(r, payload_specs, auth);
    push_refspecs(r, refspecs, auth, expected);
  } catch (const RemoteMoved& moved) {
    throw Error::external_commits(branch, moved.actual() ? oid_to_hex(*moved.actual()) : "(deleted)", published);
  }

  set_ref(r, published_ref, tip, "ruzorivuv publish: advance published ref", "update published ref");
  set_ref(r, log_ref, log_commit, "ruzorivuv publish: log entry", "update publish-log ref");
  // The tracking ref is shared: every session reads what it names, so that goes into the shared
  // history first (through the whole store, which reads every session's objects).
  try {
    environment::RepoPtr whole(environment::git_door::open_checked(bare_repo));
    environment::store_objects::share(whole.get(), {tip});
  } catch (const vornelith::Error& e) {
    throw Error::git_op("share the published commits", e.message());
  }
  PublishOutcome outcome{tip_hex, log_hex, refspecs.size() + payload_specs.size(), std::nullopt, std::move(overwritten)};
  // Published: the remote took the push. A tracking ref that another git holds locked past the
  // wait is the next fetch's to set, not a failure of the publish.
  const std::string tracking = "refs/remotes/origin/" + std::string(branch);
  if (int rc = sync_write::set_ref(r, tracking, tip, "ruzorivuv publish: tracking"); rc < 0) {
    outcome.tracking_ref_deferred = environment::git2_message(rc);
    log::get("vornelith::ruzorivuv::publish")
        ->warn("ruzorivuv publish: {} published at {}; its tracking ref {} is set at the next fetch: {}", branch,
               tip_hex, tracking, *outcome.tracking_ref_deferred);
  }
  return outcome;
}

}  // namespace vornelith::ruzorivuv::publish
