#pragma once
// libgit2 steps of the payload store (not part of its public surface): each failure becomes a
// VornError Git naming the step.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "environment/git2.hpp"
#include "ruzorivuv/vorn_error.hpp"

namespace vornelith::ruzorivuv::vorn::git {

using environment::BlobPtr;
using environment::CommitPtr;
using environment::ObjectPtr;
using environment::ReferencePtr;
using environment::RepoPtr;
using environment::TreeBuilderPtr;
using environment::TreeEntryPtr;
using environment::TreePtr;

inline int check(int rc, std::string_view op) {
  if (rc < 0) throw VornError::git_last(op, rc);
  return rc;
}

// Opens the repository at the path exactly (no search upwards).
RepoPtr open(const std::filesystem::path& path, std::string_view op);
CommitPtr commit(git_repository* repo, const git_oid& id, std::string_view op);
TreePtr tree(git_repository* repo, const git_oid& id, std::string_view op);
TreePtr commit_tree(const git_commit* c, std::string_view op);
BlobPtr blob(git_repository* repo, const git_oid& id, std::string_view op);
git_oid write_blob(git_repository* repo, std::string_view bytes, std::string_view op);
// The same for content that is already compressed (encoded chunks): large ones are stored as
// loose objects in zlib's stored mode instead of being deflated a second time for nothing. The
// object is an ordinary loose object that git and libgit2 read (and later pack) as any other.
git_oid write_encoded_blob(git_repository* repo, std::string_view bytes, std::string_view op);
TreeBuilderPtr builder(git_repository* repo, const git_tree* base, std::string_view op);

inline std::string_view blob_bytes(const git_blob* b) {
  return {static_cast<const char*>(git_blob_rawcontent(b)), static_cast<size_t>(git_blob_rawsize(b))};
}

// A tree entry name that is safe to write below a directory: not empty, not "." or "..", and
// without "/", "\" or NUL.
bool is_safe_entry_name(std::string_view name);
// Payload trees are two or three levels deep; a fetched tree nested deeper than this is refused
// before any recursion over it can exhaust the stack.
inline constexpr int kMaxTreeDepth = 32;
// Refuses a tree (recursively) that holds an unsafe entry name or is nested too deep, before
// anything is written.
void check_entry_names(git_repository* repo, const git_tree* tree, int depth = 0);

// The payload ref of a session's checkpoint: refs/vornelith/sessions/<sid>/payloads/<checkpoint>.
std::string payload_ref_name(std::string_view sid, const git_oid& checkpoint);

// The repository's configured identity, else the store's own, at the current time.
environment::SignaturePtr payload_signature(git_repository* repo);

}  // namespace vornelith::ruzorivuv::vorn::git
