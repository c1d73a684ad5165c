#include "commands/git_viewer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "environment/git_service.hpp"
#include "semantic_diff/semantic_diff.hpp"

namespace vornelith::commands {

namespace {

using environment::GitService;

environment::CommitLogPage git_commit_log(state::AppState&, std::string path, std::optional<uint64_t> offset,
                                          std::optional<uint64_t> limit, std::optional<std::string> branch,
                                          std::optional<std::string> search) {
  return GitService::open(path).commit_log_page(offset.value_or(0), limit.value_or(500), branch, search);
}

environment::CommitLogPage git_file_log(state::AppState&, std::string path, std::string file_path,
                                        std::optional<uint64_t> offset, std::optional<uint64_t> limit) {
  return GitService::open(path).file_log(file_path, offset.value_or(0), limit.value_or(200));
}

std::vector<environment::RefInfo> git_list_refs(state::AppState&, std::string path) {
  return GitService::open(path).list_refs();
}

std::vector<environment::BlameLine> git_blame_file(state::AppState&, std::string path, std::string file_path) {
  return GitService::open(path).blame_file(file_path);
}

environment::CommitDetail git_commit_detail(state::AppState&, std::string path, std::string oid) {
  return GitService::open(path).commit_detail(oid);
}

std::string git_commit_file_diff(state::AppState&, std::string path, std::string oid, std::string file_path) {
  return GitService::open(path).commit_file_diff(oid, file_path);
}

environment::FileContentAtRev git_read_file_at_rev(state::AppState&, std::string path, std::string rev,
                                                   std::string file_path) {
  return GitService::open(path).read_file_at_rev(rev, file_path);
}

std::string git_diff_between_refs(state::AppState&, std::string path, std::string base_ref, std::string head_ref,
                                  std::string file_path, uint32_t context_lines) {
  return GitService::open(path).diff_between_refs(base_ref, head_ref, file_path, context_lines);
}

environment::BranchComparison git_branch_ahead_behind(state::AppState&, std::string path, std::string source,
                                                      std::string target) {
  return GitService::open(path).branch_ahead_behind(source, target);
}

std::vector<std::string> git_list_files_at_commit(state::AppState&, std::string path, std::string oid) {
  return GitService::open(path).list_files_at_commit(oid);
}

// Both sides read as text; a revision or path that is not there reads as empty content.
semantic_diff::SemanticFileDiff semantic_diff_of_revisions(const std::string& path, const std::string& old_rev,
                                                           const std::string& new_rev, const std::string& file_path) {
  auto repo = GitService::open(path);
  std::string old_text = utf8::to_valid(repo.read_file_from_ref(old_rev, file_path).value_or(""));
  std::string new_text = utf8::to_valid(repo.read_file_from_ref(new_rev, file_path).value_or(""));
  return semantic_diff::compute_semantic_diff(file_path, old_text, new_text);
}

semantic_diff::SemanticFileDiff git_commit_file_semantic_diff(state::AppState&, std::string path, std::string oid,
                                                              std::string file_path) {
  return semantic_diff_of_revisions(path, oid + "^", oid, file_path);
}

semantic_diff::SemanticFileDiff git_semantic_diff_between_refs(state::AppState&, std::string path,
                                                               std::string base_ref, std::string head_ref,
                                                               std::string file_path) {
  return semantic_diff_of_revisions(path, base_ref, head_ref, file_path);
}

}  // namespace

void register_git_viewer_commands(CommandTable& table) {
  table.add("git_commit_log", git_commit_log, {"path", "offset", "limit", "branch", "search"});
  table.add("git_file_log", git_file_log, {"path", "file_path", "offset", "limit"});
  table.add("git_list_refs", git_list_refs, {"path"});
  table.add("git_blame_file", git_blame_file, {"path", "file_path"});
  table.add("git_commit_detail", git_commit_detail, {"path", "oid"});
  table.add("git_commit_file_diff", git_commit_file_diff, {"path", "oid", "file_path"});
  table.add("git_read_file_at_rev", git_read_file_at_rev, {"path", "rev", "file_path"});
  table.add("git_diff_between_refs", git_diff_between_refs, {"path", "base_ref", "head_ref", "file_path", "context_lines"});
  table.add("git_branch_ahead_behind", git_branch_ahead_behind, {"path", "source", "target"});
  table.add("git_list_files_at_commit", git_list_files_at_commit, {"path", "oid"});
  table.add("git_commit_file_semantic_diff", git_commit_file_semantic_diff, {"path", "oid", "file_path"});
  table.add("git_semantic_diff_between_refs", git_semantic_diff_between_refs,
            {"path", "base_ref", "head_ref", "file_path"});
}

}  // namespace vornelith::commands
