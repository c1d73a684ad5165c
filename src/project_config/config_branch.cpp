#include "project_config/config_branch.hpp"

#include <fmt/format.h>

#include <array>
#include <set>
#include <string_view>

#include "environment/git2.hpp"
#include "environment/git_door.hpp"

namespace vornelith::project_config {

using namespace environment;

std::optional<std::string> read_file_from_ref(const std::filesystem::path& repo_path, const std::string& ref,
                                              const std::string& file_path, std::optional<size_t> max_bytes) {
  git2_init();
  git_repository* raw_repo = nullptr;
  if (environment::git_door::open_ext(&raw_repo, repo_path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0)
    return std::nullopt;
  RepoPtr repo(raw_repo);
  return read_file_from_ref(repo.get(), ref, file_path, max_bytes);
}

std::optional<std::string> read_file_from_ref(git_repository* repo_handle, const std::string& ref,
                                              const std::string& file_path, std::optional<size_t> max_bytes) {
  struct Borrowed {
    git_repository* r;
    git_repository* get() const { return r; }
  } repo{repo_handle};

  git_object* raw_object = nullptr;
  if (git_revparse_single(&raw_object, repo.get(), ref.c_str()) < 0) return std::nullopt;
  ObjectPtr object(raw_object);
  git_object* raw_commit = nullptr;
  if (git_object_peel(&raw_commit, object.get(), GIT_OBJECT_COMMIT) < 0) return std::nullopt;
  CommitPtr commit(reinterpret_cast<git_commit*>(raw_commit));

  git_tree* raw_tree = nullptr;
  int rc = git_commit_tree(&raw_tree, commit.get());
  if (rc < 0) throw Error::git("Failed to get tree: " + git2_error("", rc).message());
  TreePtr tree(raw_tree);

  git_tree_entry* raw_entry = nullptr;
  if (git_tree_entry_bypath(&raw_entry, tree.get(), file_path.c_str()) < 0) return std::nullopt;
  TreeEntryPtr entry(raw_entry);
  // Only a file: a symlink's blob holds its target, and a submodule is no blob at all.
  git_filemode_t mode = git_tree_entry_filemode(entry.get());
  if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE) return std::nullopt;

  if (max_bytes) {
    // Asks the object database for the size first, so an oversized blob is never inflated.
    git_odb* raw_odb = nullptr;
    rc = git_repository_odb(&raw_odb, repo.get());
    if (rc < 0) throw Error::git("Failed to find blob: " + git2_error("", rc).message());
    OdbPtr odb(raw_odb);
    size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    rc = git_odb_read_header(&size, &type, odb.get(), git_tree_entry_id(entry.get()));
    if (rc < 0) throw Error::git("Failed to find blob: " + git2_error("", rc).message());
    if (size > *max_bytes)
      throw Error::git(fmt::format("Failed to find blob: {} is larger than {} bytes", file_path, *max_bytes));
  }

  git_blob* raw_blob = nullptr;
  rc = git_blob_lookup(&raw_blob, repo.get(), git_tree_entry_id(entry.get()));
  if (rc < 0) throw Error::git("Failed to find blob: " + git2_error("", rc).message());
  BlobPtr blob(raw_blob);
  const auto* data = static_cast<const char*>(git_blob_rawcontent(blob.get()));
  return std::string(data, static_cast<size_t>(git_blob_rawsize(blob.get())));
}

namespace {

// Branch names of one kind; a listing that fails counts as empty.
std::set<std::string> branch_names(git_repository* repo, git_branch_t kind) {
  std::set<std::string> names;
  git_reference_iterator* raw_it = nullptr;
  if (environment::branch_iterator(&raw_it, repo, kind) < 0) return names;
  ReferenceIteratorPtr it(raw_it);
  git_reference* raw_ref = nullptr;
  while (git_reference_next(&raw_ref, it.get()) == 0) {
    ReferencePtr ref(raw_ref);
    const char* name = nullptr;
    if (git_branch_name(&name, ref.get()) == 0 && name) names.insert(name);
  }
  return names;
}

bool resolves(git_repository* repo, const std::string& refname) {
  git_oid oid;
  return git_reference_name_to_id(&oid, repo, refname.c_str()) == 0;
}

}  // namespace

DevProdBranches detect_default_branches(git_repository* repo) {
  std::set<std::string> known = branch_names(repo, GIT_BRANCH_LOCAL);
  constexpr std::string_view kOrigin = "origin/";
  for (const std::string& remote : branch_names(repo, GIT_BRANCH_REMOTE))
    if (remote.starts_with(kOrigin)) known.insert(remote.substr(kOrigin.size()));

  auto exists = [&](const std::string& name) {
    return known.contains(name) &&
           (resolves(repo, "refs/heads/" + name) || resolves(repo, "refs/remotes/origin/" + name));
  };

  DevProdBranches out{"main", std::nullopt};
  for (const char* name : {"develop", "dev", "main", "master"}) {
    if (exists(name)) {
      out.development = name;
      break;
    }
  }
  for (const char* name : {"production", "prod", "main", "master"}) {
    if (name != out.development && exists(name)) {
      out.production = name;
      break;
    }
  }
  return out;
}

}  // namespace vornelith::project_config
