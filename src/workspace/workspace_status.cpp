#include "workspace/workspace_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "environment/git_service.hpp"
#include "environment/repository_pool.hpp"
#include "ruzorivuv/lines.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/unified_diff.hpp"
#include "workspace/checkpoint_message.hpp"
#include "workspace/workspace_files.hpp"

namespace vornelith::workspace {

namespace stdfs = std::filesystem;
using codec::Json;
using environment::CommitPtr;
using environment::ObjectPtr;
using environment::ReferencePtr;
using environment::RepoPtr;
using environment::TreeEntryPtr;
using environment::TreePtr;

namespace {

Json status_object(size_t count, bool publishable, Json files) {
  Json out = Json::object();
  out["changeCount"] = count;
  out["hasPublishableWork"] = publishable;
  out["changedFiles"] = std::move(files);
  return out;
}

// The worktree's status: its record, with how many changes changedFiles leaves out.
Json worktree_status_object(size_t count, bool publishable, Json listed) {
  const size_t unlisted = count - listed.size();
  Json out = status_object(count, publishable, std::move(listed));
  out["unlistedChangeCount"] = unlisted;
  return out;
}

Json file_entry(std::string path, std::string status) {
  Json entry = Json::object();
  entry["path"] = std::move(path);
  entry["status"] = std::move(status);
  return entry;
}

// The visible changes of a status: how many, and the entries one answer lists of them.
struct VisibleChanges {
  size_t count = 0;
  Json listed = Json::array();
};

// Steps 1 to 3 of both status forms: the visible entries of `git`'s status, with the caller's
// failure text.
VisibleChanges visible_entries(const environment::GitService& git, std::string_view status_text) {
  environment::GitStatus status;
  try {
    status = git.status_with_base(std::nullopt);
  } catch (const Error& e) {
    // A directory nested too deep, named by the service's walk (under the session's walls).
    if (e.code() == Error::Code::InvalidOperation)
      throw Error::invalid_operation(fmt::format("{}: {}", status_text, e.message()));
    throw Error::internal(fmt::format("{}: {}", status_text, e.what()));
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("{}: {}", status_text, e.what()));
  }
  VisibleChanges out;
  ListedBound bound;
  for (auto& f : status.files) {
    if (!is_visible_path(f.path)) continue;
    ++out.count;
    if (bound.take(f.path.size())) out.listed.push_back(file_entry(std::move(f.path), std::move(f.status)));
  }
  return out;
}

// The worktree's repository as the pool lends it (the interface asks for a session's status
// again and again: opening it, its links and entry checked, costs as much as a small tree's
// scan), with the caller's failure text.
environment::TakenRepository take_repository(const stdfs::path& worktree, std::string_view open_text) {
  try {
    return environment::repository_pool().take(worktree.string());
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("{}: {}", open_text, e.what()));
  }
}

RepoPtr open_repo_or_null(const stdfs::path& path) {
  environment::git2_init();
  git_repository* raw = nullptr;
  if (environment::git_door::open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) return nullptr;
  return RepoPtr(raw);
}

RepoPtr open_worktree_repo(const stdfs::path& worktree) {
  RepoPtr repo = open_repo_or_null(worktree);
  if (!repo) {
    throw Error::internal(fmt::format("ruzorivuv worktree open failed: {}", environment::git2_message(-1)));
  }
  return repo;
}

std::string lossy(std::string_view bytes) { return utf8::to_valid(bytes); }

Json serialise_diff(const std::string& path, std::string_view old_text, std::string_view new_text,
                    const std::optional<std::string>& mode) {
  try {
    if (mode && *mode == "unified") {
      return codec::encode(semantic_diff::compute_unified_diff(path, old_text, new_text, 3));
    }
    return codec::encode(semantic_diff::compute_semantic_diff(path, old_text, new_text));
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error::internal(fmt::format("Failed to serialize: {}", e.what()));
  }
}

// The worktree's HEAD side of a file; the empty text on any failure or for a non-blob.
std::string head_text(git_repository* repo, const std::string& path) {
  git_object* head_tree = nullptr;
  if (git_revparse_single(&head_tree, repo, "HEAD^{tree}") < 0) return {};
  ObjectPtr tree_owner(head_tree);
  git_tree_entry* entry = nullptr;
  if (git_tree_entry_bypath(&entry, reinterpret_cast<git_tree*>(head_tree), path.c_str()) < 0) return {};
  TreeEntryPtr entry_owner(entry);
  git_object* obj = nullptr;
  if (git_tree_entry_to_object(&obj, repo, entry) < 0) return {};
  ObjectPtr obj_owner(obj);
  if (git_object_type(obj) != GIT_OBJECT_BLOB) return {};
  auto* blob = reinterpret_cast<git_blob*>(obj);
  return lossy(std::string_view(static_cast<const char*>(git_blob_rawcontent(blob)),
                                static_cast<size_t>(git_blob_rawsize(blob))));
}

struct CheckpointTrees {
  RepoPtr repo;
  CommitPtr commit;
  TreePtr tree;
};

CheckpointTrees open_checkpoint(const stdfs::path& worktree, const std::string& checkpoint_id) {
  auto oid = environment::parse_full_oid(checkpoint_id);
  if (!oid) throw Error::not_found(fmt::format("Checkpoint not found: {}", checkpoint_id));
  CheckpointTrees out;
  out.repo = open_worktree_repo(worktree);
  git_commit* commit = nullptr;
  if (git_commit_lookup(&commit, out.repo.get(), &*oid) < 0) {
    throw Error::not_found(fmt::format("Checkpoint not found: {}", checkpoint_id));
  }
  out.commit.reset(commit);
  git_tree* tree = nullptr;
  if (int rc = git_commit_tree(&tree, commit); rc < 0) {
    throw Error::internal(fmt::format("ruzorivuv commit tree failed: {}", environment::git2_message(rc)));
  }
  out.tree.reset(tree);
  return out;
}

TreePtr first_parent_tree(const git_commit* commit) {
  if (git_commit_parentcount(commit) == 0) return nullptr;
  git_commit* parent = nullptr;
  if (int rc = git_commit_parent(&parent, commit, 0); rc < 0) {
    throw Error::internal(fmt::format("ruzorivuv parent tree failed: {}", environment::git2_message(rc)));
  }
  CommitPtr parent_owner(parent);
  git_tree* tree = nullptr;
  if (int rc = git_commit_tree(&tree, parent); rc < 0) {
    throw Error::internal(fmt::format("ruzorivuv parent tree failed: {}", environment::git2_message(rc)));
  }
  return TreePtr(tree);
}

bool has_publishable_work(git_repository* repo, const std::string& short_sid) {
  git_reference* head = nullptr;
  if (git_reference_lookup(&head, repo, "HEAD") < 0) return false;
  ReferencePtr head_owner(head);
  if (git_reference_type(head) == GIT_REFERENCE_SYMBOLIC &&
      ruzorivuv::worktree::is_wip_update_line_ref(git_reference_symbolic_target(head))) {
    return false;
  }
  git_oid head_oid{};
  if (git_reference_name_to_id(&head_oid, repo, "HEAD") < 0) return false;
  git_commit* head_commit = nullptr;
  if (git_commit_lookup(&head_commit, repo, &head_oid) < 0) return false;
  CommitPtr head_commit_owner(head_commit);
  git_reference* published = nullptr;
  if (git_reference_lookup(&published, repo, ruzorivuv::worktree::published_ref_name(short_sid).c_str()) == 0) {
    ReferencePtr published_owner(published);
    if (CommitPtr tip = environment::try_peel_to_commit(published)) {
      return git_oid_equal(git_commit_id(tip.get()), &head_oid) == 0;
    }
  }
  const char* raw = git_commit_message(head_commit);
  std::string_view message = raw ? raw : "";
  if (!utf8::is_valid(message)) return false;
  size_t start = 0;
  while (start <= message.size()) {
    size_t nl = message.find('\n', start);
    std::string_view line = message.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (line.substr(0, kKindTrailer.size()) == kKindTrailer) return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

}  // namespace

bool is_visible_path(std::string_view path) { return path != ".vorn" && path.substr(0, 6) != ".vorn/"; }

Json empty_workspace_status() { return worktree_status_object(0, false, Json::array()); }

size_t visible_workspace_change_count(const environment::GitStatus& status) {
  return static_cast<size_t>(std::count_if(status.files.begin(), status.files.end(),
                                           [](const environment::FileStatus& f) { return is_visible_path(f.path); }));
}

bool ruzorivuv_has_publishable_work(const stdfs::path& worktree, const std::string& short_sid) {
  try {
    RepoPtr repo = open_repo_or_null(worktree);
    return repo && has_publishable_work(repo.get(), short_sid);
  } catch (const std::exception&) {
    return false;
  }
}

Json git_status_for_ruzorivuv_worktree(const stdfs::path& worktree, const std::string& short_sid) {
  environment::TakenRepository taken = take_repository(worktree, "ruzorivuv worktree open failed");
  environment::GitService git(std::move(taken.repo));
  VisibleChanges changes = visible_entries(git, "ruzorivuv worktree status failed");
  bool publishable = false;
  try {
    publishable = has_publishable_work(git.repo(), short_sid);
  } catch (const std::exception&) {
  }
  taken.repo = std::move(git).take_repository();
  environment::repository_pool().give_back(worktree.string(), std::move(taken));
  return worktree_status_object(changes.count, publishable, std::move(changes.listed));
}

Json git_status_for_review_worktree(const stdfs::path& worktree) {
  environment::TakenRepository taken = take_repository(worktree, "review worktree open failed");
  environment::GitService git(std::move(taken.repo));
  VisibleChanges changes = visible_entries(git, "review worktree status failed");
  taken.repo = std::move(git).take_repository();
  environment::repository_pool().give_back(worktree.string(), std::move(taken));
  return worktree_status_object(changes.count, false, std::move(changes.listed));
}

Json ruzorivuv_workspace_diff(const stdfs::path& worktree, const std::string& file_path,
                              const std::optional<std::string>& mode) {
  RepoPtr repo = open_worktree_repo(worktree);
  std::string old_text = head_text(repo.get(), file_path);
  std::string new_text;
  // A sandboxed session's worktree read under its walls, any other here.
  environment::git_door::program_step(worktree, [&](bool) {
    stdfs::path path = validate_workspace_path(worktree, file_path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    try {
      // Read through the file actually opened, checked to lie inside the worktree.
      fs::UniqueFd fd = open_workspace_file_beneath(worktree, path);
      std::string bytes = read_all_fd(fd.get());
      if (utf8::is_valid(bytes)) new_text = std::move(bytes);
    } catch (const Error& e) {
      if (e.code() == Error::Code::InvalidOperation) throw;
    }
  });
  return serialise_diff(file_path, old_text, new_text, mode);
}

std::string read_blob_from_tree(git_repository* repo, const git_tree* tree, const std::string& path) {
  if (!tree) return {};
  git_tree_entry* entry = nullptr;
  if (int rc = git_tree_entry_bypath(&entry, tree, path.c_str()); rc < 0) {
    if (rc == GIT_ENOTFOUND) return {};
    throw Error::internal(fmt::format("ruzorivuv tree.get_path({}) failed: {}", path, environment::git2_message(rc)));
  }
  TreeEntryPtr entry_owner(entry);
  git_object* obj = nullptr;
  if (int rc = git_tree_entry_to_object(&obj, repo, entry); rc < 0) {
    throw Error::internal(fmt::format("ruzorivuv entry.to_object({}) failed: {}", path, environment::git2_message(rc)));
  }
  ObjectPtr obj_owner(obj);
  if (git_object_type(obj) != GIT_OBJECT_BLOB) return {};
  auto* blob = reinterpret_cast<git_blob*>(obj);
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<size_t>(git_blob_rawsize(blob)));
}

Json ruzorivuv_checkpoint_file_diff(const stdfs::path& worktree, const std::string& checkpoint_id,
                                    const std::string& file_path, const std::optional<std::string>& mode) {
  CheckpointTrees cp = open_checkpoint(worktree, checkpoint_id);
  std::string new_bytes = read_blob_from_tree(cp.repo.get(), cp.tree.get(), file_path);
  TreePtr parent_tree = first_parent_tree(cp.commit.get());
  std::string old_bytes = read_blob_from_tree(cp.repo.get(), parent_tree.get(), file_path);
  if (old_bytes.find('\0') != std::string::npos || new_bytes.find('\0') != std::string::npos) {
    Json marker = Json::object();
    marker["isBinary"] = true;
    marker["filePath"] = file_path;
    return marker;
  }
  return serialise_diff(file_path, lossy(old_bytes), lossy(new_bytes), mode);
}

Json ruzorivuv_checkpoint_diff_summary(const stdfs::path& worktree, const std::string& checkpoint_id) {
  CheckpointTrees cp = open_checkpoint(worktree, checkpoint_id);
  TreePtr parent_tree = first_parent_tree(cp.commit.get());
  git_diff* raw = nullptr;
  if (int rc = git_diff_tree_to_tree(&raw, cp.repo.get(), parent_tree.get(), cp.tree.get(), nullptr); rc < 0) {
    throw Error::internal(fmt::format("ruzorivuv diff_tree_to_tree failed: {}", environment::git2_message(rc)));
  }
  environment::DiffPtr diff(raw);
  std::vector<std::pair<std::string, std::string>> entries;
  size_t n = git_diff_num_deltas(diff.get());
  for (size_t i = 0; i < n; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    const char* p = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
    std::string path = lossy(p ? p : "");
    if (!is_visible_path(path)) continue;
    std::string status = delta->status == GIT_DELTA_ADDED     ? "added"
                         : delta->status == GIT_DELTA_DELETED ? "deleted"
                                                              : "modified";
    entries.emplace_back(std::move(path), std::move(status));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json files = Json::array();
  for (auto& [path, status] : entries) files.push_back(file_entry(std::move(path), std::move(status)));
  size_t count = files.size();
  return status_object(count, false, std::move(files));
}

std::optional<std::string> read_session_published_oid_from_bare(const stdfs::path& bare_repo,
                                                                const std::string& short_sid) {
  RepoPtr repo = open_repo_or_null(bare_repo);
  if (!repo) return std::nullopt;
  git_oid oid{};
  if (git_reference_name_to_id(&oid, repo.get(), ruzorivuv::worktree::published_ref_name(short_sid).c_str()) < 0) {
    return std::nullopt;
  }
  return environment::oid_to_hex(oid);
}

}  // namespace vornelith::workspace
