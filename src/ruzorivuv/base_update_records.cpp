// The base update's claim and progress records, its error type and the store signature.

#include <fmt/format.h>

#include "common/log.hpp"
#include "ruzorivuv/base_update.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/store_identity.hpp"

namespace vornelith::ruzorivuv::base_update {

namespace {

auto logger() { return log::get("ruzorivuv::base_update"); }

using environment::CommitPtr;
using environment::ObjectPtr;
using environment::ReferencePtr;
using environment::RepoPtr;
using environment::SignaturePtr;
using environment::TreeBuilderPtr;
using environment::TreePtr;

// The store, for work on the session `sid` (its own objects).
RepoPtr open_or_fail(const stdfs::path& path, std::string_view sid) {
  RepoPtr repo;
  if (int rc = store_git::open_for_session(path, sid, repo); rc < 0) throw Error::open_repo(path, store_git::message(rc));
  return repo;
}

std::string record_ref(std::string_view sid, std::string_view last) {
  return fmt::format("refs/vornelith/sessions/{}/{}", sid, last);
}

// The labels of one record's write steps.
struct WriteSteps {
  // The name of the one entry in the record's tree; load_progress and read_claim_inner look it up
  // by the same literal, so the two must change together.
  std::string_view file;
  // Each of these names a step in the error thrown when that step fails.
  std::string_view serialize, blob, builder, insert, write, find_tree, signature, commit, update;
  std::string_view reflog;
};

// The values are matched to the members by position: file, serialize, blob, builder, insert,
// write, find_tree, signature, commit, update, reflog. All are string views, so two swapped
// entries still compile and only mislabel an error.
constexpr WriteSteps kProgressSteps{"progress.json",        "serialize progress snapshot",
                                    "write progress blob",  "treebuilder (progress)",
                                    "tb.insert (progress)", "tb.write (progress)",
                                    "find tree (progress)", "signature (progress)",
                                    "commit (progress)",    "update progress ref",
                                    "base update: progress save"};
constexpr WriteSteps kClaimSteps{"claim.json",           "serialize claim",      "write claim blob",
                                 "treebuilder (claim)",  "tb.insert (claim.json)", "tb.write (claim)",
                                 "find tree (claim)",    "signature (claim)",    "commit (claim)",
                                 "update claim ref",     "base update: claim write"};

void check(int rc, std::string_view op) {
  if (rc < 0) throw Error::git_rc(op, rc);
}

// One commit holding the file alone, on top of whatever the ref held, then the ref moved to it.
void write_record(git_repository* repo, const std::string& ref, const std::string& json, const std::string& message,
                  const WriteSteps& steps) {
  git_oid blob;
  check(git_blob_create_from_buffer(&blob, repo, json.data(), json.size()), steps.blob);
  git_treebuilder* tb_raw = nullptr;
  // The null source starts an empty tree, so nothing from the previous record's tree is carried
  // over.
  check(git_treebuilder_new(&tb_raw, repo, nullptr), steps.builder);
  TreeBuilderPtr tb(tb_raw);
  check(git_treebuilder_insert(nullptr, tb.get(), std::string(steps.file).c_str(), &blob, GIT_FILEMODE_BLOB),
        steps.insert);
  git_oid tree_id;
  check(git_treebuilder_write(&tree_id, tb.get()), steps.write);
  git_tree* tree_raw = nullptr;
  // git_commit_create takes a tree object and not an id, so the tree just written is looked up
  // again.
  check(git_tree_lookup(&tree_raw, repo, &tree_id), steps.find_tree);
  TreePtr tree(tree_raw);
  SignaturePtr sig = store_signature(repo);
  // Null only when both the configured identity and the fallback failed. No return code is left by
  // then, so the general error -1 stands in for it.
  if (!sig) throw Error::git_rc(steps.signature, -1);
  // With a parent, earlier records stay reachable through the commit's history; without one, the
  // commit is a root and the parent count is 0.
  CommitPtr parent = store_git::commit_of_ref(repo, ref);
  const git_commit* parents[1] = {parent.get()};
  git_oid commit;
  // The null ref argument means the commit is created without moving any ref.
  check(git_commit_create(&commit, repo, nullptr, sig.get(), sig.get(), nullptr, message.c_str(), tree.get(),
                          parent ? 1 : 0, parent ? parents : nullptr),
        steps.commit);
  git_reference* out = nullptr;
  // The ref moves last, so a failure in an earlier step leaves it on the previous record. The 1 is
  // the force flag: without it, the second save for a session would fail because the ref already
  // exists.
  check(git_reference_create(&out, repo, ref.c_str(), &commit, 1, std::string(steps.reflog).c_str()), steps.update);
  git_reference_free(out);
}

// A missing ref counts as deleted, so calling this twice does no harm. Any other lookup failure
// throws under `find_op`, and a failed deletion under `delete_op`.
void delete_ref(git_repository* repo, const std::string& name, std::string_view find_op, std::string_view delete_op) {
  git_reference* raw = nullptr;
  int rc = git_reference_lookup(&raw, repo, name.c_str());
  if (rc == GIT_ENOTFOUND) return;
  check(rc, find_op);
  ReferencePtr ref(raw);
  check(git_reference_delete(ref.get()), delete_op);
}

}  // namespace

// ----- errors --------------------------------------------------------------------------------

Error Error::open_repo(const stdfs::path& path, std::string cause) {
  return {Kind::OpenRepo, fmt::format("failed to open bare repo {}: {}", path.string(), cause)};
}
Error Error::no_worktree(std::string_view sid) {
  return {Kind::NoWorktree, fmt::format("session {}: no worktree registered for base update", sid)};
}
Error Error::head_unresolved(std::string_view sid) {
  return {Kind::HeadUnresolved, fmt::format("session {}: cannot resolve current line ref via worktree HEAD", sid)};
}
Error Error::base_branch_not_found(std::string_view sid, std::string_view branch) {
  return {Kind::BaseBranchNotFound, fmt::format("session {}: base branch {} not found in substrate repo", sid, branch)};
}
// finalize_base_update raises this kind as well, when the worktree has uncommitted changes.
Error Error::stale(std::string_view detail) {
  return {Kind::Stale, fmt::format("progress snapshot stale: {}", detail)};
}
Error Error::line_ref_moved(std::string_view expected, std::string_view found) {
  return {Kind::LineRefMoved, fmt::format("line ref moved during base update: expected tip {}, found {}; re-run the update",
                                          expected, found)};
}
Error Error::resolution_mismatch(std::string_view detail) {
  return {Kind::ResolutionMismatch, fmt::format("resolution path set does not match blocked file set: {}", detail)};
}
Error Error::git(std::string_view op, std::string cause) {
  return {Kind::Git, fmt::format("git op {} failed: {}", op, cause)};
}
Error Error::git_rc(std::string_view op, int rc) { return git(op, store_git::message(rc)); }

// Failures of the repository or of a git step become internal errors; all other kinds become
// invalid operations. A newly added kind falls into the second group unless it is named here. The
// message passes through unchanged.
vornelith::Error Error::to_app_error() const {
  if (kind_ == Kind::OpenRepo || kind_ == Kind::Git) return vornelith::Error::internal(message_);
  return vornelith::Error::invalid_operation(message_);
}

// ----- signature -----------------------------------------------------------------------------

SignaturePtr fallback_signature(int /*lookup_error*/) {
  // Built from the store's fixed name and email with the current time; null when even that fails,
  // which write_record turns into an error.
  git_signature* sig = nullptr;
  if (git_signature_now(&sig, kStoreSignatureName, kStoreSignatureEmail) == 0) return SignaturePtr(sig);
  return nullptr;
}

// The default signature needs user.name and user.email in the git configuration. Any failure to
// get it leads to the fallback, so records can be written on a machine where no identity is set.
SignaturePtr store_signature(git_repository* repo) {
  git_signature* sig = nullptr;
  int rc = git_signature_default(&sig, repo);
  if (rc == 0) return SignaturePtr(sig);
  return fallback_signature(rc);
}

// ----- records -------------------------------------------------------------------------------

std::string progress_ref_name(std::string_view sid) { return record_ref(sid, "base-update-progress"); }
std::string claim_ref_name(std::string_view sid) { return record_ref(sid, "base-update-claim"); }

std::string progress_json(const ProgressSnapshot& snapshot) {
  return codec::dump_pretty(codec::encode(snapshot), 2);
}
std::string claim_json(const ClaimSnapshot& claim) { return codec::dump_pretty(codec::encode(claim), 2); }

// Only a ref that does not resolve gives an empty result. Once the ref resolves, a missing entry
// or a failed git step throws a Git error, and a non-blob entry, undecodable text or another
// schema version throws Stale, so a damaged record is not mistaken for no run in progress.
std::optional<ProgressSnapshot> load_progress(const stdfs::path& bare_repo, std::string_view sid) {
  RepoPtr repo = open_or_fail(bare_repo, sid);
  git_oid target;
  if (git_reference_name_to_id(&target, repo.get(), progress_ref_name(sid).c_str()) < 0) return std::nullopt;
  git_commit* raw_commit = nullptr;
  check(git_commit_lookup(&raw_commit, repo.get(), &target), "find progress commit");
  CommitPtr commit(raw_commit);
  git_tree* raw_tree = nullptr;
  check(git_commit_tree(&raw_tree, commit.get()), "load progress tree");
  TreePtr tree(raw_tree);
  const git_tree_entry* entry = git_tree_entry_byname(tree.get(), "progress.json");
  if (!entry) throw Error::git("tree.get(progress.json)", "the path 'progress.json' does not exist in the given tree");
  git_object* raw_obj = nullptr;
  check(git_tree_entry_to_object(&raw_obj, repo.get(), entry), "progress entry to_object");
  ObjectPtr obj(raw_obj);
  if (git_object_type(obj.get()) != GIT_OBJECT_BLOB) throw Error::stale("progress.json is not a blob");
  const auto* blob = reinterpret_cast<const git_blob*>(obj.get());
  // Points into the blob held by `obj`, which must outlive the decoding below.
  std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob)),
                         static_cast<size_t>(git_blob_rawsize(blob)));
  ProgressSnapshot snapshot;
  try {
    snapshot = codec::from_json_text<ProgressSnapshot>(bytes);
  } catch (const std::exception& e) {
    throw Error::stale(fmt::format("deserialize progress.json: {}", e.what()));
  }
  if (snapshot.schema_version != kProgressSchemaVersion) {
    throw Error::stale(fmt::format("unknown schema_version {}", snapshot.schema_version));
  }
  return snapshot;
}

// The session is taken from the snapshot itself: short_sid selects both the objects the store is
// opened with and the ref that is written. Each save adds a commit on top of the last one, and
// load_progress sees the newest.
void save_progress(const stdfs::path& bare_repo, const ProgressSnapshot& snapshot) {
  RepoPtr repo = open_or_fail(bare_repo, snapshot.short_sid);
  std::string json;
  json.reserve(128);
  // Encoding errors are rethrown as this module's Git kind, so callers meet the same error type as
  // for a failed git step.
  try {
    json += progress_json(snapshot);
  } catch (const std::exception& e) {
    throw Error::git(kProgressSteps.serialize, e.what());
  }
  // A rewritten_tip of "0123456789ab" with 3 commits left gives "rewritten_tip=01234567
  // remaining=3". An empty tip is fine too, as substr from position 0 does not throw.
  std::string message = fmt::format("base-update progress: rewritten_tip={} remaining={}",
                                    snapshot.rewritten_tip.substr(0, 8), snapshot.remaining_commit_oids.size());
  write_record(repo.get(), progress_ref_name(snapshot.short_sid), json, message, kProgressSteps);
}

// Works on a repository the caller already has open, as finalize_base_update does once the line
// has moved. From then on load_progress returns nothing for the session.
void delete_progress(git_repository* repo, std::string_view sid) {
  delete_ref(repo, progress_ref_name(sid), "find progress ref", "delete progress ref");
}

void delete_progress_at(const stdfs::path& bare_repo, std::string_view sid) {
  RepoPtr repo = open_or_fail(bare_repo, sid);
  delete_progress(repo.get(), sid);
}

// More lenient than load_progress: a missing ref, a tree without claim.json, an entry that is not
// a blob or text that does not decode all count as no claim, so try_acquire_claim can write over
// them. Failures to load the commit, tree or entry object still throw.
std::optional<ClaimSnapshot> read_claim_inner(git_repository* repo, std::string_view sid) {
  const std::string ref = claim_ref_name(sid);
  git_oid target;
  if (git_reference_name_to_id(&target, repo, ref.c_str()) < 0) return std::nullopt;
  git_commit* raw_commit = nullptr;
  check(git_commit_lookup(&raw_commit, repo, &target), "find claim commit");
  CommitPtr commit(raw_commit);
  git_tree* raw_tree = nullptr;
  check(git_commit_tree(&raw_tree, commit.get()), "load claim tree");
  TreePtr tree(raw_tree);
  const git_tree_entry* entry = git_tree_entry_byname(tree.get(), "claim.json");
  if (!entry) return std::nullopt;
  git_object* raw_obj = nullptr;
  check(git_tree_entry_to_object(&raw_obj, repo, entry), "claim entry to_object");
  ObjectPtr obj(raw_obj);
  if (git_object_type(obj.get()) != GIT_OBJECT_BLOB) return std::nullopt;
  const auto* blob = reinterpret_cast<const git_blob*>(obj.get());
  std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob)),
                         static_cast<size_t>(git_blob_rawsize(blob)));
  try {
    return codec::from_json_text<ClaimSnapshot>(bytes);
  } catch (const std::exception& e) {
    // The one lenient case that is logged, since here a claim was present but could not be read.
    logger()->warn("ruzorivuv claim: failed to parse claim.json on {}: {}; treating as no claim", ref, e.what());
    return std::nullopt;
  }
}

// Replaces whatever claim the ref holds without looking at it; try_acquire_claim decides
// beforehand whether that is allowed.
void write_claim_inner(git_repository* repo, const ClaimSnapshot& claim) {
  std::string json;
  json.reserve(128);
  try {
    json += claim_json(claim);
  } catch (const std::exception& e) {
    throw Error::git(kClaimSteps.serialize, e.what());
  }
  std::string message = fmt::format("base-update claim: device={} t={}", claim.device_id, claim.claimed_at_ms);
  write_record(repo, claim_ref_name(claim.short_sid), json, message, kClaimSteps);
}

// Succeeds when there is no claim, because delete_ref treats a missing ref as done.
void release_claim(const stdfs::path& bare_repo, std::string_view sid) {
  RepoPtr repo = open_or_fail(bare_repo, sid);
  delete_ref(repo.get(), claim_ref_name(sid), "find claim ref", "delete claim ref");
}

// ----- claim ---------------------------------------------------------------------------------

ClaimOutcome try_acquire_claim(const stdfs::path& bare_repo, std::string_view sid, std::string_view device_id,
                               uint64_t now_ms) {
  // Three cases lead to a write: no readable claim, a claim of this same device, which is renewed
  // with the new time, and another device's claim that has gone stale. Another device's claim that
  // is still fresh is returned as ClaimHeldByOther and nothing is written.
  RepoPtr repo = open_or_fail(bare_repo, sid);
  std::optional<ClaimSnapshot> current = read_claim_inner(repo.get(), sid);
  ClaimSnapshot fresh{kClaimSchemaVersion, std::string(sid), std::string(device_id), now_ms};
  std::optional<ClaimSnapshot> previous;
  if (current && current->device_id != device_id) {
    // A claim time in the future counts as just written.
    uint64_t age = now_ms > current->claimed_at_ms ? now_ms - current->claimed_at_ms : 0;
    // An age of exactly kClaimStaleMs is already stale. With a claim time of 5000 and now_ms of
    // 4000 the age is 0 and the claim holds; a plain unsigned subtraction would wrap to a huge age
    // and hand the claim over.
    if (age < kClaimStaleMs) return ClaimHeldByOther{*current};
    // Set only when another device's claim is taken over, so the caller can tell that from a first
    // claim or a renewal, where it stays empty.
    previous = current;
  }
  // Throws if the record cannot be written, so ClaimAcquired is returned only after the ref has
  // been moved to the new claim.
  write_claim_inner(repo.get(), fresh);
  return ClaimAcquired{std::move(fresh), std::move(previous)};
}

}  // namespace vornelith::ruzorivuv::base_update
