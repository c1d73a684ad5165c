#include "ruzorivuv/vorn_git.hpp"

#include "ruzorivuv/store_identity.hpp"

namespace vornelith::ruzorivuv::vorn::git {

RepoPtr open(const std::filesystem::path& path, std::string_view op) {
  environment::git2_init();
  git_repository* r = nullptr;
  check(git_repository_open_ext(&r, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr), op);
  return RepoPtr(r);
}

CommitPtr commit(git_repository* repo, const git_oid& id, std::string_view op) {
  git_commit* c = nullptr;
  check(git_commit_lookup(&c, repo, &id), op);
  return CommitPtr(c);
}

TreePtr tree(git_repository* repo, const git_oid& id, std::string_view op) {
  git_tree* t = nullptr;
  check(git_tree_lookup(&t, repo, &id), op);
  return TreePtr(t);
}

TreePtr commit_tree(const git_commit* c, std::string_view op) {
  git_tree* t = nullptr;
  check(git_commit_tree(&t, c), op);
  return TreePtr(t);
}

BlobPtr blob(git_repository* repo, const git_oid& id, std::string_view op) {
  git_blob* b = nullptr;
  check(git_blob_lookup(&b, repo, &id), op);
  return BlobPtr(b);
}

git_oid write_blob(git_repository* repo, std::string_view bytes, std::string_view op) {
  git_oid id;
  check(git_blob_create_from_buffer(&id, repo, bytes.data(), bytes.size()), op);
  return id;
}

TreeBuilderPtr builder(git_repository* repo, const git_tree* base, std::string_view op) {
  git_treebuilder* b = nullptr;
  check(git_treebuilder_new(&b, repo, base), op);
  return TreeBuilderPtr(b);
}

bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void check_entry_names(git_repository* repo, const git_tree* t) {
  size_t n = git_tree_entrycount(t);
  for (size_t i = 0; i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(t, i);
    std::string_view name = git_tree_entry_name(e);
    if (!is_safe_entry_name(name)) throw VornError::unsafe_tree_entry(name);
    if (git_tree_entry_type(e) == GIT_OBJECT_TREE) {
      TreePtr sub = tree(repo, *git_tree_entry_id(e), "load payload tree object");
      check_entry_names(repo, sub.get());
    }
  }
}

std::string payload_ref_name(std::string_view sid, const git_oid& checkpoint) {
  return "refs/vornelith/sessions/" + std::string(sid) + "/payloads/" + environment::oid_to_hex(checkpoint);
}

environment::SignaturePtr payload_signature(git_repository* repo) {
  git_signature* sig = nullptr;
  if (git_signature_default(&sig, repo) == 0) return environment::SignaturePtr(sig);
  if (git_signature_now(&sig, kStoreSignatureName, kStoreSignatureEmail) == 0) {
    return environment::SignaturePtr(sig);
  }
  throw VornError::git_last("payload signature", -1);
}

}  // namespace vornelith::ruzorivuv::vorn::git
