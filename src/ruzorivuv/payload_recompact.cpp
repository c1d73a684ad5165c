/*
 * Re-encodes a session's stored payloads in two halves: raw recording chunks in the worktree's
 * state directory are replaced in place, and payload commits are rebuilt on top of converted
 * trees. In the git half each ref's commit is rewritten after its ancestors, each commit's tree is
 * converted blob by blob, and the ref is then moved to the result. Memo tables from old to new ids
 * run through all these steps, so shared blobs and ancestors are converted once. The marker ref is
 * written last, and only when no ref had to be skipped.
 */
#include "ruzorivuv/payload_recompact.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/utf8.hpp"
#include "ruzorivuv/payload_readers.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/payload_writers.hpp"
#include "ruzorivuv/recording_codec.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/vorn_files.hpp"
#include "ruzorivuv/vorn_git.hpp"

namespace vornelith::ruzorivuv::vorn {

namespace {

// The length is passed explicitly because a raw id may contain zero bytes, where a conversion from
// a C string would stop.
std::string key(const git_oid& id) { return std::string(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ); }

// Parallel lists: ids[i] is the new blob for paths[i], so both must grow together.
struct TreeUpdates {
  std::vector<std::string> paths;
  std::vector<git_oid> ids;
};

// Handles the direct entries of one directory and appends only those whose blob changed; a tree
// without that directory adds nothing. Entries whose names are not ordinals with the given
// extension are passed over and so stay in the tree as they are.
void recompact_subtree(git_repository* repo, const git_tree* root, std::string_view dir, std::string_view extension,
                       EncodingClass cls, OidMemo& memo, TreeUpdates& updates) {
  TreePtr sub = tree_at_path(repo, root, dir);
  if (!sub) return;
  size_t n = git_tree_entrycount(sub.get());
  for (size_t i = 0; i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(sub.get(), i);
    std::string_view name = git_tree_entry_name(e);
    if (!utf8::is_valid(name) || !parse_ordinal_name(name, extension)) continue;
    const git_oid& old_id = *git_tree_entry_id(e);
    git_oid new_id;
    // Checkpoints often carry the same blobs, so a hit here saves loading and encoding the content
    // again. Unchanged blobs are remembered too, mapped to themselves.
    if (auto it = memo.find(key(old_id)); it != memo.end()) {
      new_id = it->second;
    } else {
      git::BlobPtr blob = git::blob(repo, old_id, "load payload blob for recompaction");
      auto encoded = verified_encode(cls, git::blob_bytes(blob.get()));
      // An empty result from the encoder means the old blob is kept, so content that can't be
      // converted is carried on rather than dropped.
      new_id = encoded ? git::write_blob(repo, *encoded, "write recompacted payload blob") : old_id;
      memo[key(old_id)] = new_id;
    }
    if (git_oid_equal(&new_id, &old_id)) continue;
    updates.paths.push_back(std::string(dir) + "/" + std::string(name));
    updates.ids.push_back(new_id);
  }
}

// The listing of a session's payload refs: (name, direct target) in listing order.
std::vector<std::pair<std::string, git_oid>> payload_refs(git_repository* repo, std::string_view sid) {
  std::string glob = "refs/vornelith/sessions/" + std::string(sid) + "/payloads/*";
  git_reference_iterator* raw = nullptr;
  git::check(git_reference_iterator_glob_new(&raw, repo, glob.c_str()), "glob payload refs for migration");
  environment::ReferenceIteratorPtr it(raw);
  std::vector<std::pair<std::string, git_oid>> out;
  for (;;) {
    // The list is complete before the caller moves any ref, so the iterator never runs over refs
    // that are being changed. Symbolic refs have no direct target and are left out.
    git_reference* ref = nullptr;
    int rc = git_reference_next(&ref, it.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) continue;
    git::ReferencePtr owned(ref);
    const git_oid* target = git_reference_target(ref);
    if (target) out.emplace_back(git_reference_name(ref), *target);
  }
  return out;
}

// Any lookup failure, not only a missing ref, comes back as nullopt.
std::optional<git_oid> resolve(git_repository* repo, const std::string& name) {
  git_oid id;
  if (git_reference_name_to_id(&id, repo, name.c_str()) != 0) return std::nullopt;
  return id;
}

// The local half: raw recording chunks of the session-state directory are compacted in place.
void recompact_local_recordings(const stdfs::path& worktree) {
  stdfs::path state = session_state_dir_for_worktree(worktree);
  stdfs::path dir = state / kRecording;
  auto lock = state_dir_lock(state);
  auto entries = files::list(dir, true);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!utf8::is_valid(e.name) || !parse_ordinal_name(e.name, kCast)) continue;
    auto type = files::own_type(e.path);
    if (type != files::Type::Regular) continue;
    {
      // The entry may have been swapped since its type was checked: O_NOFOLLOW refuses a symbolic
      // link, and O_NONBLOCK keeps the open from hanging on a FIFO. A file that vanished since the
      // listing is simply skipped.
      int fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
      if (fd < 0) {
        if (errno == ENOENT) continue;
        throw VornError::io(e.path, std::error_code(errno, std::generic_category()));
      }
      // Only the first bytes are needed to recognise a compacted chunk, which spares reading whole
      // recordings on later runs. A read may return fewer bytes than asked, hence the loop; a
      // 5-byte file ends with got = 5 and only those 5 bytes are examined.
      char head[8];
      size_t got = 0;
      while (got < sizeof head) {
        ssize_t n = ::read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          // errno is saved before close, which could overwrite it.
          std::error_code ec(errno, std::generic_category());
          ::close(fd);
          throw VornError::io(e.path, ec);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      ::close(fd);
      if (recording_codec::is_compacted_chunk(std::string_view(head, got))) continue;
    }
    // The lock covers both the read and the replacement, so another holder of it can't change the
    // chunk in between and have its change overwritten. It is taken per file, leaving gaps for
    // others during a long directory.
    std::lock_guard<std::mutex> g(*lock);
    auto bytes = files::read(e.path, true);
    if (!bytes) continue;
    if (auto encoded = verified_encode(EncodingClass::RecordingChunk, *bytes)) {
      write_payload_file_atomic(e.path, *encoded);
    }
  }
}

}  // namespace

std::string codec_migration_marker_ref(std::string_view sid) {
  return "refs/vornelith/local/codec-migrated/" + std::string(sid);
}

// Recordings and histories need separate memos because the two encodings turn the same blob into
// different results; a shared table could hand a history the recording's form. Both history
// directories use one encoding and so share one memo. With nothing to update, the tree's own id is
// returned, which is how the caller recognises an unchanged tree.
git_oid recompact_payload_tree(git_repository* repo, const git_tree* tree, OidMemo& recording_blobs,
                               OidMemo& history_blobs) {
  TreeUpdates updates;
  recompact_subtree(repo, tree, kRecording, kCast, EncodingClass::RecordingChunk, recording_blobs, updates);
  recompact_subtree(repo, tree, kAgentHistory, kJsonl, EncodingClass::CompressedBlob, history_blobs, updates);
  recompact_subtree(repo, tree, kTerminalHistory, kJsonl, EncodingClass::CompressedBlob, history_blobs, updates);
  if (updates.paths.empty()) return *git_tree_id(tree);
  std::vector<git_tree_update> ups(updates.paths.size());
  for (size_t i = 0; i < ups.size(); ++i) {
    ups[i].action = GIT_TREE_UPDATE_UPSERT;
    ups[i].id = updates.ids[i];
    ups[i].filemode = GIT_FILEMODE_BLOB;
    // The update borrows the string's buffer, so updates.paths must not change until the tree has
    // been built.
    ups[i].path = updates.paths[i].c_str();
  }
  git_oid out;
  git::check(git_tree_create_updated(&out, repo, const_cast<git_tree*>(tree), ups.size(), ups.data()),
             "build recompacted payload tree");
  return out;
}

namespace {

// Rewrites one commit whose parents are all in the table already.
git_oid rewrite_one(git_repository* repo, const git_commit* commit, OidMemo& commits, OidMemo& recording_blobs,
                    OidMemo& history_blobs) {
  unsigned n = git_commit_parentcount(commit);
  std::vector<git_oid> new_parents;
  bool parents_same = true;
  for (unsigned i = 0; i < n; ++i) {
    const git_oid& old_parent = *git_commit_parent_id(commit, i);
    // at() throws when a parent has no entry, so a broken parents-first order fails here instead
    // of producing a commit with an old parent.
    git_oid p = commits.at(key(old_parent));
    parents_same = parents_same && git_oid_equal(&p, &old_parent);
    new_parents.push_back(p);
  }
  TreePtr tree = git::commit_tree(commit, "load payload commit tree for recompaction");
  git_oid new_tree = recompact_payload_tree(repo, tree.get(), recording_blobs, history_blobs);
  const git_oid& id = *git_commit_id(commit);
  // Both conditions are needed: a commit whose own tree is unchanged must still be rewritten when
  // an ancestor got a new id, or its history would lead back to the raw payloads.
  if (git_oid_equal(&new_tree, git_tree_id(tree.get())) && parents_same) {
    commits[key(id)] = id;
    return id;
  }
  TreePtr tree_obj = git::tree(repo, new_tree, "find recompacted payload tree");
  // parent_objs owns the commits and parent_ptrs borrows them for the create call; growth of the
  // owning vector moves the handles but not the commits they point to.
  std::vector<CommitPtr> parent_objs;
  std::vector<const git_commit*> parent_ptrs;
  for (const auto& p : new_parents) {
    parent_objs.push_back(git::commit(repo, p, "find rewritten payload parent"));
    parent_ptrs.push_back(parent_objs.back().get());
  }
  const char* raw_message = git_commit_message_raw(commit);
  std::string message = raw_message && utf8::is_valid(raw_message) ? raw_message : "vornelith payload";
  git_oid out;
  // Author and committer are copied with their times, so rewriting the same commit again with the
  // same tree, parents and message gives the same id. No ref name is passed, so no ref moves here.
  git::check(git_commit_create(&out, repo, nullptr, git_commit_author(commit), git_commit_committer(commit), nullptr,
                               message.c_str(), tree_obj.get(), parent_ptrs.size(), parent_ptrs.data()),
             "write recompacted payload commit");
  commits[key(id)] = out;
  return out;
}

}  // namespace

git_oid rewrite_payload_commit(git_repository* repo, const git_oid& payload_commit, OidMemo& commits,
                               OidMemo& recording_blobs, OidMemo& history_blobs) {
  if (auto it = commits.find(key(payload_commit)); it != commits.end()) return it->second;
  // Parents before children, with an explicit stack: a line of thousands of checkpoints must
  // not exhaust the thread's stack.
  struct Frame {
    CommitPtr commit;
    unsigned next_parent = 0;
  };
  // For a line A, B, C with C the newest, the stack grows to C, B, A; then A is rewritten and
  // popped, then B, then C.
  std::vector<Frame> stack;
  stack.push_back({git::commit(repo, payload_commit, "find payload commit for recompaction")});
  while (!stack.empty()) {
    // The frame is reached by index because push_back may reallocate the stack. The commit pointer
    // c stays valid, as moving a frame doesn't move the commit it owns.
    size_t top = stack.size() - 1;
    const git_commit* c = stack[top].commit.get();
    unsigned n = git_commit_parentcount(c);
    bool pushed = false;
    while (stack[top].next_parent < n) {
      const git_oid& parent = *git_commit_parent_id(c, stack[top].next_parent);
      // A parent reached earlier, through another ref or the other side of a merge, is already in
      // the table. After a pushed parent is finished, the loop returns to this same position and
      // finds it there.
      if (commits.count(key(parent))) {
        ++stack[top].next_parent;
        continue;
      }
      stack.push_back({git::commit(repo, parent, "find payload commit for recompaction")});
      pushed = true;
      break;
    }
    if (pushed) continue;
    rewrite_one(repo, c, commits, recording_blobs, history_blobs);
    stack.pop_back();
  }
  return commits.at(key(payload_commit));
}

size_t migrate_session_recording_payloads(const stdfs::path& bare_repo, const stdfs::path& worktree,
                                          std::string_view sid,
                                          const std::function<void(const std::string& ref)>& before_move) {
  git::RepoPtr repo = git::open(bare_repo, "open bare repo for payload migration");
  // The marker and the meta ref are the store's; the payload refs and commits rewritten are the
  // payload repository's.
  git::RepoPtr payload_repo = open_payload_repository(repo.get());
  git_repository* payloads = payload_repo.get();
  // Runs before the marker is looked up, so local chunks are checked on every call, even when the
  // git half is already done.
  recompact_local_recordings(worktree);

  std::string marker = codec_migration_marker_ref(sid);
  if (resolve(repo.get(), marker)) return 0;

  // Shared by all refs of the session: a ref whose commit is an ancestor of one already rewritten
  // is answered from the table.
  OidMemo commits, recording_blobs, history_blobs;
  size_t moved = 0;
  bool skipped = false;
  for (const auto& [name, old_id] : payload_refs(payloads, sid)) {
    git_oid rewritten = rewrite_payload_commit(payloads, old_id, commits, recording_blobs, history_blobs);
    if (git_oid_equal(&rewritten, &old_id)) continue;
    if (before_move) before_move(name);
    // Moved only while it still points at the commit that was rewritten, checked under the ref's
    // lock: a writer that moved it meanwhile (or removed it) is never overwritten.
    git_reference* out = nullptr;
    int rc = git_reference_create_matching(&out, payloads, name.c_str(), &rewritten, 1, &old_id,
                                           "recompact recording payload");
    if (rc == GIT_EMODIFIED || rc == GIT_ENOTFOUND) {
      // Left alone, and the marker waits for a later run.
      skipped = true;
      continue;
    }
    git::check(rc, "move payload ref after recompaction");
    git_reference_free(out);
    ++moved;
  }
  if (skipped) return moved;

  // On the meta commit, an object of the store: a store ref never names a payload object. The
  // marker's target is looked for in the session's own objects, where its record lies: through
  // the store's whole database it would open every other session's first.
  std::optional<git_oid> target = resolve(repo.get(), "refs/vornelith/sessions/" + std::string(sid) + "/meta");
  // A failure to narrow the lookup is not fatal: the error is cleared and the marker is still
  // attempted.
  if (target && store_git::scope_to_session(repo.get(), sid) < 0) git_error_clear();
  if (target) {
    git_reference* out = nullptr;
    // Failure to write the marker is tolerated, as is a missing meta ref: the refs are already
    // moved, and without a marker the next call just goes through them again.
    if (git_reference_create(&out, repo.get(), marker.c_str(), &*target, 1, "recording codec migration complete") == 0) {
      git_reference_free(out);
    }
  }
  return moved;
}

}  // namespace vornelith::ruzorivuv::vorn
