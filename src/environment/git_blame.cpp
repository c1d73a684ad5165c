// Commit detail (metadata and changed files with line counts) and blame of a file at HEAD.

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "environment/git_internal.hpp"
#include "environment/git_service.hpp"

namespace vornelith::environment {

using detail::check;

namespace {

// Other states, such as a type change, become "unknown". libgit2 reports renamed and copied only
// after a similarity pass over the diff.
const char* delta_status_word(git_delta_t status) {
  switch (status) {
    case GIT_DELTA_ADDED: return "added";
    case GIT_DELTA_DELETED: return "deleted";
    case GIT_DELTA_MODIFIED: return "modified";
    case GIT_DELTA_RENAMED: return "renamed";
    case GIT_DELTA_COPIED: return "copied";
    default: return "unknown";
  }
}

// libgit2 may put the binary flag on the delta or on one of its sides, so a single flag among the
// three is enough.
bool delta_is_binary(const git_diff_delta* d) {
  return (d->new_file.flags & GIT_DIFF_FLAG_BINARY) || (d->old_file.flags & GIT_DIFF_FLAG_BINARY) ||
         (d->flags & GIT_DIFF_FLAG_BINARY);
}

}  // namespace

// Metadata is copied out of the commit, then one diff supplies the file list and a patch per file
// the line counts. A failed commit lookup throws, but a file whose patch cannot be made stays
// listed without counts.
CommitDetail GitService::commit_detail(const std::string& commit_id) const {
  git_repository* repo = repo_.get();
  git_oid oid = detail::parse_commit_id(commit_id);
  git_commit* commit = nullptr;
  check(git_commit_lookup(&commit, repo, &oid), "Commit not found");
  CommitPtr commit_owner(commit);

  CommitDetail out;
  // Written from the parsed id, so the result is full lowercase hex.
  out.oid = oid_to_hex(oid);
  out.message = detail::utf8_or_empty(git_commit_message(commit));
  // Both signatures belong to the commit: they are not freed here and stay valid while
  // commit_owner lives.
  const git_signature* author = git_commit_author(commit);
  out.author_name = detail::utf8_or_empty(author->name);
  out.author_email = detail::utf8_or_empty(author->email);
  // Seconds since the epoch; the signature's time zone offset is not carried over.
  out.author_time = author->when.time;
  const git_signature* committer = git_commit_committer(commit);
  out.committer_name = detail::utf8_or_empty(committer->name);
  out.committer_email = detail::utf8_or_empty(committer->email);
  out.committer_time = committer->when.time;
  unsigned parents = git_commit_parentcount(commit);
  for (unsigned i = 0; i < parents; ++i) out.parent_oids.push_back(oid_to_hex(*git_commit_parent_id(commit, i)));

  DiffPtr diff = detail::diff_against_first_parent(repo, commit, nullptr);
  git_diff* raw = diff.get();

  size_t n = git_diff_num_deltas(raw);
  out.files.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(raw, i);
    CommitFileChange change;
    const char* path = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
    change.path = path ? detail::utf8_lossy(path) : std::string();
    // Set for renames alone: a copied file gets its status but no old path.
    if (delta->status == GIT_DELTA_RENAMED && delta->old_file.path) change.old_path = detail::utf8_lossy(delta->old_file.path);
    change.status = delta_status_word(delta->status);
    git_patch* patch = nullptr;
    // A successful call may still give a null patch, as for an unchanged or binary file, so both
    // are tested.
    if (git_patch_from_diff(&patch, raw, i) == 0 && patch) {
      PatchPtr patch_owner(patch);
      size_t context = 0, additions = 0, deletions = 0;
      // A changed line counts on both sides: replacing one line gives one addition and one
      // deletion.
      if (git_patch_line_stats(&context, &additions, &deletions, patch) == 0) {
        change.additions = static_cast<uint32_t>(additions);
        change.deletions = static_cast<uint32_t>(deletions);
      }
      // libgit2 only knows whether a side is binary once it has loaded the content for the patch.
      change.is_binary = delta_is_binary(git_patch_get_delta(patch));
    }
    // Covers files that got no patch, through flags already on the diff's own delta.
    change.is_binary = change.is_binary || delta_is_binary(git_diff_get_delta(raw, i));
    out.files.push_back(std::move(change));
  }
  return out;
}

// Blames the file, then reads its text from HEAD's tree rather than from the worktree, so that
// line numbers in the text and in the blame hunks refer to the same content. An uncommitted edit
// therefore does not show.
std::vector<BlameLine> GitService::blame_file(const std::string& path) const {
  std::vector<BlameLine> out;
  // Whole under a sandboxed session's walls, where libgit2 may read the worktree's attributes:
  // the blame's objects are the step's repository's.
  detail::on_worktree(repo_.get(), nullptr, [&](git_repository* repo, detail::HeldIndexFile*) {
    git_blame* raw_blame = nullptr;
    // Null options mean libgit2's defaults: the whole file, blamed from HEAD back.
    check(git_blame_file(&raw_blame, repo, path.c_str(), nullptr), fmt::format("Failed to blame '{}'", path));
    BlamePtr blame(raw_blame);

    git_reference* head = nullptr;
    check(git_repository_head(&head, repo), "Failed to get HEAD");
    ReferencePtr head_owner(head);
    // Peeling to a tree goes through the commit HEAD names; a repository without commits has
    // already failed at git_repository_head.
    git_object* tree_obj = nullptr;
    check(git_reference_peel(&tree_obj, head, GIT_OBJECT_TREE), "Failed to get tree");
    TreePtr tree(reinterpret_cast<git_tree*>(tree_obj));
    git_tree_entry* entry = nullptr;
    check(git_tree_entry_bypath(&entry, tree.get(), path.c_str()), fmt::format("File '{}' not found", path));
    TreeEntryPtr entry_owner(entry);
    git_blob* blob = nullptr;
    // The path may name a directory or a submodule, whose id is no blob here; the lookup then
    // fails and throws.
    check(git_blob_lookup(&blob, repo, git_tree_entry_id(entry)), "Failed to read blob");
    BlobPtr blob_owner(blob);
    // Copied by size, not as a C string, so a NUL byte does not cut the text short.
    std::string text(static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<size_t>(git_blob_rawsize(blob)));
    if (!utf8::is_valid(text)) throw Error::git("File is not valid UTF-8");

    size_t pos = 0;
    uint32_t line_no = 0;
    // For "a\r\nb" the first round finds end 2 and next 3 and yields "a"; the second finds no line
    // feed, sets both to 4 and yields "b". A final line feed adds no empty line, and an empty file
    // gives no lines.
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      size_t next = end == std::string::npos ? text.size() : end + 1;
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      // next equals end only on a last line without a line feed, where a carriage return is
      // content and stays.
      if (next != end && line.ends_with('\r')) line.pop_back();  // CR LF line end
      pos = next;
      // Counted before the lookup because libgit2's lines start at 1, and before the skip below so
      // that later numbers stay right.
      ++line_no;
      const git_blame_hunk* hunk = git_blame_get_hunk_byline(blame.get(), line_no);
      if (!hunk) continue;
      BlameLine b;
      b.line_no = line_no;
      b.content = std::move(line);
      b.oid = oid_to_hex(hunk->final_commit_id);
      b.short_oid = b.oid.substr(0, 7);
      // A hunk may lack a signature; the author fields then keep their defaults while the line is
      // still listed.
      if (const git_signature* sig = hunk->final_signature) {
        b.author_name = detail::utf8_or_empty(sig->name);
        b.author_email = detail::utf8_or_empty(sig->email);
        b.author_time = sig->when.time;
      }
      b.original_line_no = static_cast<uint32_t>(hunk->orig_start_line_number) + line_no -
                           static_cast<uint32_t>(hunk->final_start_line_number);
      out.push_back(std::move(b));
    }
  });
  return out;
}

}  // namespace vornelith::environment
