#pragma once
// RAII owners for libgit2 handles and the one way to turn a libgit2 failure into an Error.
// libgit2 is initialised once per process (git2_init); a repository handle is never shared
// between threads.

#include <git2.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "common/error.hpp"

namespace vornelith::environment {

// Initialises libgit2 once; safe to call from any thread, any number of times.
void git2_init();

template <class T, void (*Free)(T*)>
struct Git2Deleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

template <class T, void (*Free)(T*)>
using Git2Ptr = std::unique_ptr<T, Git2Deleter<T, Free>>;

using RepoPtr = Git2Ptr<git_repository, git_repository_free>;
using CommitPtr = Git2Ptr<git_commit, git_commit_free>;
using TreePtr = Git2Ptr<git_tree, git_tree_free>;
using BlobPtr = Git2Ptr<git_blob, git_blob_free>;
using ObjectPtr = Git2Ptr<git_object, git_object_free>;
using ReferencePtr = Git2Ptr<git_reference, git_reference_free>;
using IndexPtr = Git2Ptr<git_index, git_index_free>;
using SignaturePtr = Git2Ptr<git_signature, git_signature_free>;
using RevwalkPtr = Git2Ptr<git_revwalk, git_revwalk_free>;
using DiffPtr = Git2Ptr<git_diff, git_diff_free>;
using PatchPtr = Git2Ptr<git_patch, git_patch_free>;
using TreeBuilderPtr = Git2Ptr<git_treebuilder, git_treebuilder_free>;
using TreeEntryPtr = Git2Ptr<git_tree_entry, git_tree_entry_free>;
using ConfigPtr = Git2Ptr<git_config, git_config_free>;
using RemotePtr = Git2Ptr<git_remote, git_remote_free>;
using StatusListPtr = Git2Ptr<git_status_list, git_status_list_free>;
using BranchIteratorPtr = Git2Ptr<git_branch_iterator, git_branch_iterator_free>;
using ReferenceIteratorPtr = Git2Ptr<git_reference_iterator, git_reference_iterator_free>;
using WorktreePtr = Git2Ptr<git_worktree, git_worktree_free>;
using BlamePtr = Git2Ptr<git_blame, git_blame_free>;
using AnnotatedCommitPtr = Git2Ptr<git_annotated_commit, git_annotated_commit_free>;
using OdbPtr = Git2Ptr<git_odb, git_odb_free>;
using TagPtr = Git2Ptr<git_tag, git_tag_free>;
using DiffStatsPtr = Git2Ptr<git_diff_stats, git_diff_stats_free>;

// A libgit2 options record holding its defaults, filled by the library's own init function (its
// *_INIT macros leave members unnamed, which clang warns about).
template <class T>
T git2_options(int (*init)(T*, unsigned int), unsigned int version) {
  T opts{};
  init(&opts, version);
  return opts;
}

// A git_buf that frees itself.
struct Git2Buf {
  git_buf buf = GIT_BUF_INIT;
  Git2Buf() = default;
  Git2Buf(const Git2Buf&) = delete;
  Git2Buf& operator=(const Git2Buf&) = delete;
  ~Git2Buf() { git_buf_dispose(&buf); }
  std::string str() const { return buf.ptr ? std::string(buf.ptr, buf.size) : std::string(); }
};

// The Error for a failed libgit2 call: "Git2 error: <what>: <libgit2's message>", its class kept.
Error git2_error(std::string_view what, int rc);
// Throws git2_error when rc < 0; returns rc otherwise.
inline int git2_check(int rc, std::string_view what) {
  if (rc < 0) throw git2_error(what, rc);
  return rc;
}

std::string oid_to_hex(const git_oid& oid);
// Exactly 40 hex digits; anything else is nullopt (no prefixes, no padding).
std::optional<git_oid> parse_full_oid(std::string_view hex);

// Opens the repository at `path` exactly (no discovery upward).
RepoPtr open_repository(const std::string& path);

// libgit2's message for the last failure (rc < 0), or a generic text when it left none.
std::string git2_message(int rc);

// An index entry's stat fields from `st` (its size as `size`), as git records a file it read.
void set_entry_stat(git_index_entry& entry, const struct stat& st, uint64_t size);

// Writes what `pb` holds as one pack with its index into the directory `dir`; its name
// ("pack-<hash>"), or rc < 0 with libgit2's error left. libgit2's own writer hands its indexer each
// few bytes of the pack, which it maps and unmaps in the file for each: a flush of the address
// space on every core the program runs on, millions of them for a large pack, which stalled every
// other thread of the program beside it. Here they go in chunks of a few MiB. The pack, its index
// and the directory are synced where `repo`'s core.fsyncObjectFiles asks, as libgit2's writer does.
// The name, where `name` is given.
int write_pack(git_packbuilder* pb, const std::filesystem::path& dir, std::string* name = nullptr,
               git_repository* repo = nullptr);

// Whether `repo`'s configuration sets core.fsyncObjectFiles (false when it cannot be read).
bool fsyncs_object_files(git_repository* repo);

// The branches of one kind (GIT_BRANCH_LOCAL or GIT_BRANCH_REMOTE) through a reference iterator
// that walks only their own directory: libgit2's branch iterator reads every ref of the repository,
// and a store holds each session's records besides, so a listing cost grew with every session.
int branch_iterator(git_reference_iterator** out, git_repository* repo, git_branch_t kind);

// The names one level below the ref directory `dir` (as "refs/vornelith/sessions") below which a
// ref may lie: its loose entries (links not followed) and the next component of each packed ref
// there, sorted, each once. Candidates only, at the cost of one directory and the packed-refs file,
// where libgit2's iterator reads every ref below `dir`: a caller looks its ref up by name.
// Throws Error::git when the directory or packed-refs is there but cannot be read.
std::vector<std::string> ref_dir_names(git_repository* repo, std::string_view dir);
// The ref names a packed-refs text lists, in its order (the header, comments and peeled lines
// passed over; a line ending in CR LF as one in LF).
std::vector<std::string_view> packed_ref_names(std::string_view text);

// A git_strarray that frees itself (lists filled in by libgit2).
struct Git2StrArray {
  git_strarray arr{nullptr, 0};
  Git2StrArray() = default;
  Git2StrArray(const Git2StrArray&) = delete;
  Git2StrArray& operator=(const Git2StrArray&) = delete;
  ~Git2StrArray() { git_strarray_dispose(&arr); }
};

// A git_strarray view over our own strings (pathspecs handed to libgit2); the strings must
// outlive it.
class StrArrayView {
 public:
  explicit StrArrayView(const std::vector<std::string>& items);
  git_strarray* get() { return &arr_; }

 private:
  std::vector<char*> ptrs_;
  git_strarray arr_{nullptr, 0};
};

// The peeling rule shared by the git service and the session store: a symbolic reference is
// followed, an annotated tag is peeled through to the commit it tags, anything that does not
// end at a commit fails. peel_to_commit throws git2_error(what, rc); try_peel_to_commit
// answers null instead.
CommitPtr peel_to_commit(git_reference* ref, std::string_view what = {});
CommitPtr try_peel_to_commit(git_reference* ref) noexcept;

}  // namespace vornelith::environment
