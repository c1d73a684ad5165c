/*
 * Reads a session's progress record out of the bare repository and never writes to it. The
 * session's ref leads to a commit, the commit to its tree, and the tree to the progress.json blob,
 * whose text is decoded into a ProgressSnapshot. A ref that does not resolve means there is no
 * record; any failure past that point throws, and a record that is not a blob, does not decode or
 * has another schema version is reported as stale.
 */
#include "ruzorivuv/base_update_progress.hpp"

#include <fmt/format.h>

#include "ruzorivuv/store_git.hpp"

namespace vornelith::ruzorivuv::base_update {

namespace {

[[noreturn]] void fail_git(std::string_view step, int rc) {
  throw Error(fmt::format("{}: {}", step, store_git::message(rc)));
}

[[noreturn]] void fail_stale(std::string_view detail) {
  throw Error(fmt::format("progress snapshot stale: {}", detail));
}

}  // namespace

std::string progress_ref_name(std::string_view sid) {
  return fmt::format("refs/vornelith/sessions/{}/base-update-progress", sid);
}

std::optional<ProgressSnapshot> load_progress(const std::filesystem::path& bare_repo, std::string_view sid) {
  store_git::RepoPtr repo;
  if (int rc = store_git::open_exact(bare_repo, repo); rc < 0) {
    throw Error(fmt::format("open repo {}: {}", bare_repo.string(), store_git::message(rc)));
  }
  git_oid target;
  if (git_reference_name_to_id(&target, repo.get(), progress_ref_name(sid).c_str()) < 0) return std::nullopt;
  git_commit* raw_commit = nullptr;
  if (int rc = git_commit_lookup(&raw_commit, repo.get(), &target); rc < 0) fail_git("find progress commit", rc);
  store_git::CommitPtr commit(raw_commit);
  git_tree* raw_tree = nullptr;
  if (int rc = git_commit_tree(&raw_tree, commit.get()); rc < 0) fail_git("load progress tree", rc);
  environment::TreePtr tree(raw_tree);
  const git_tree_entry* entry = git_tree_entry_byname(tree.get(), "progress.json");
  if (!entry) throw Error("tree.get(progress.json): no such entry");
  git_object* raw_obj = nullptr;
  if (int rc = git_tree_entry_to_object(&raw_obj, repo.get(), entry); rc < 0) {
    fail_git("progress entry to_object", rc);
  }
  environment::ObjectPtr obj(raw_obj);
  if (git_object_type(obj.get()) != GIT_OBJECT_BLOB) fail_stale("progress.json is not a blob");
  const auto* blob = reinterpret_cast<const git_blob*>(obj.get());
  // The view points into the blob's own memory, so `obj` has to stay alive until decoding is done.
  std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob)),
                         static_cast<size_t>(git_blob_rawsize(blob)));
  ProgressSnapshot snapshot;
  try {
    snapshot = codec::from_json_text<ProgressSnapshot>(bytes);
  } catch (const codec::DecodeError& e) {
    fail_stale(fmt::format("deserialize progress.json: {}", e.what()));
  }
  // Compared after decoding, so text that does not decode is reported as a deserialize failure
  // whatever its version.
  if (snapshot.schema_version != kProgressSchemaVersion) {
    fail_stale(fmt::format("unknown schema_version {}", snapshot.schema_version));
  }
  return snapshot;
}

}  // namespace vornelith::ruzorivuv::base_update
