#include "workspace/dag_merge.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "semantic_merge/file_merge.hpp"

namespace vornelith::workspace::dag_merge {

namespace {

std::string git_error_text() {
  const git_error* e = git_error_last();
  return e && e->message ? e->message : "unknown error";
}

}  // namespace

std::optional<std::string> resolve_upstream_base_tip_oid(const environment::GitService& git,
                                                         const std::string& base_branch) {
  const std::string short_name =
      base_branch.size() >= 7 && base_branch.compare(0, 7, "origin/") == 0 ? base_branch.substr(7) : base_branch;
  for (const auto& ref :
       {"refs/vornelith/base/" + base_branch, "refs/remotes/origin/" + short_name, "refs/heads/" + short_name}) {
    try {
      if (auto oid = git.resolve_ref_oid(ref)) return oid;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_file_at_commit(git_repository* repo, const std::string& path,
                                               const std::string& commit_id) {
  git_oid id{};
  if (commit_id.size() != GIT_OID_HEXSZ) {
    throw Error::git(fmt::format("invalid oid {}: expected {} hexadecimal digits", commit_id, GIT_OID_HEXSZ));
  }
  if (git_oid_fromstrn(&id, commit_id.data(), commit_id.size()) != 0) {
    throw Error::git(fmt::format("invalid oid {}: {}", commit_id, git_error_text()));
  }
  git_commit* commit_raw = nullptr;
  if (git_commit_lookup(&commit_raw, repo, &id) != 0) {
    throw Error::git(fmt::format("find commit {}: {}", commit_id, git_error_text()));
  }
  environment::CommitPtr commit(commit_raw);
  git_tree* tree_raw = nullptr;
  if (git_commit_tree(&tree_raw, commit.get()) != 0) {
    throw Error::git(fmt::format("tree for {}: {}", commit_id, git_error_text()));
  }
  environment::TreePtr tree(tree_raw);
  git_tree_entry* entry_raw = nullptr;
  if (git_tree_entry_bypath(&entry_raw, tree.get(), path.c_str()) != 0) return std::nullopt;
  environment::TreeEntryPtr entry(entry_raw);
  git_blob* blob_raw = nullptr;
  if (git_blob_lookup(&blob_raw, repo, git_tree_entry_id(entry.get())) != 0) {
    throw Error::git(fmt::format("find blob for {}: {}", path, git_error_text()));
  }
  environment::BlobPtr blob(blob_raw);
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                     static_cast<size_t>(git_blob_rawsize(blob.get())));
}

std::optional<std::string> text_or_none(const std::optional<std::string>& bytes) {
  if (!bytes || semantic_merge::is_binary(*bytes)) return std::nullopt;
  return utf8::to_valid(*bytes);
}

}  // namespace vornelith::workspace::dag_merge
