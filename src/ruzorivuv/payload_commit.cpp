#include "ruzorivuv/payload_commit.hpp"

#include <sys/stat.h>

#include <vector>

#include "ruzorivuv/payload_readers.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/payload_tree.hpp"
#include "ruzorivuv/sync_write.hpp"
#include "ruzorivuv/vorn_git.hpp"

namespace vornelith::ruzorivuv::vorn {

namespace {

// The direct target of a ref; nullopt when it is missing or symbolic.
std::optional<git_oid> direct_target(git_repository* repo, const std::string& name) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, name.c_str()) != 0) return std::nullopt;
  git::ReferencePtr ref(raw);
  const git_oid* target = git_reference_target(ref.get());
  if (!target) return std::nullopt;
  return *target;
}

// Under a write intent: a writer killed part-way leaves no lock that blocks the ref for good.
void set_ref(git_repository* repo, const std::string& name, const git_oid& target, const char* message,
             std::string_view op) {
  git::check(sync_write::set_ref(repo, name, target, message), op);
}

}  // namespace

git_oid write_payload_ref_from_state_dir(git_repository* repo, const stdfs::path& state_dir, std::string_view sid,
                                         const git_oid& checkpoint) {
  std::string checkpoint_hex = environment::oid_to_hex(checkpoint);
  struct stat st {};
  if (::stat(state_dir.c_str(), &st) != 0) throw VornError::payload_state_missing(checkpoint_hex, state_dir);

  CommitPtr commit = git::commit(repo, checkpoint, "load checkpoint commit for payload parents");
  // The checkpoint is the store's; everything of the payload is the payload repository's.
  git::RepoPtr payload_repo = open_payload_repository(repo);
  git_repository* payloads = payload_repo.get();
  std::vector<CommitPtr> parents;
  unsigned n = git_commit_parentcount(commit.get());
  for (unsigned i = 0; i < n; ++i) {
    try {
      if (CommitPtr p = payload_commit_for_commit(payloads, sid, *git_commit_parent_id(commit.get(), i))) {
        parents.push_back(std::move(p));
      }
    } catch (const VornError&) {
      // A parent whose payload ref cannot be read is left out.
    }
  }

  TreePtr base;
  if (n > 0) {
    if (CommitPtr first = payload_commit_for_commit(payloads, sid, *git_commit_parent_id(commit.get(), 0))) {
      base = complete_payload_tree_for_payload_commit(payloads, first.get());
    }
  }
  std::optional<git_oid> tree_id = overlay_dir_onto_tree(payloads, base.get(), state_dir);
  if (!tree_id) throw VornError::payload_state_empty(checkpoint_hex, state_dir);
  TreePtr tree = git::tree(payloads, *tree_id, "load payload tree");

  environment::SignaturePtr sig = git::payload_signature(payloads);
  std::vector<const git_commit*> parent_ptrs;
  for (const auto& p : parents) parent_ptrs.push_back(p.get());
  std::string message = "Vornelith payload for " + checkpoint_hex + "\n";
  git_oid payload;
  git::check(git_commit_create(&payload, payloads, nullptr, sig.get(), sig.get(), nullptr, message.c_str(), tree.get(),
                               parent_ptrs.size(), parent_ptrs.data()),
             "write payload commit");
  set_ref(payloads, git::payload_ref_name(sid, checkpoint), payload, "vornelith payload", "write payload ref");
  // Settles the complete tree of the new payload now, while its parent's is known, so later
  // reads and the next checkpoint find it at once.
  try {
    CommitPtr written = git::commit(payloads, payload, "write payload commit");
    complete_payload_tree_for_payload_commit(payloads, written.get());
  } catch (const VornError&) {
    // Only a head start: a reader computes it again when needed.
  }
  return payload;
}

git_oid write_payload_ref_for_commit(const stdfs::path& worktree, std::string_view sid, const git_oid& checkpoint) {
  git::RepoPtr repo = git::open(worktree, "open worktree");
  return write_payload_ref_from_state_dir(repo.get(), session_state_dir_for_worktree(worktree), sid, checkpoint);
}

void copy_payload_refs_for_rewrite(git_repository* store, std::string_view sid, const git_oid& old_checkpoint,
                                   const git_oid& new_checkpoint) {
  // Once per rewritten commit of a base update: the payload repository is taken from the pool,
  // not opened again each time.
  environment::TakenRepository payloads = take_payload_repository(store);
  git_repository* repo = payloads.repo.get();
  if (auto target = direct_target(repo, git::payload_ref_name(sid, old_checkpoint)))
    set_ref(repo, git::payload_ref_name(sid, new_checkpoint), *target, "vornelith payload rewrite",
            "copy payload ref for rewrite");
  give_back_payload_repository(store, std::move(payloads));
}

bool copy_payload_ref_between_sessions(git_repository* store, std::string_view source_sid,
                                       std::string_view target_sid, const git_oid& checkpoint) {
  git::RepoPtr payloads = open_payload_repository(store);
  git_repository* repo = payloads.get();
  auto target = direct_target(repo, git::payload_ref_name(source_sid, checkpoint));
  if (!target) return false;
  set_ref(repo, git::payload_ref_name(target_sid, checkpoint), *target, "vornelith payload copy for fork",
          "copy payload ref between sessions");
  return true;
}

}  // namespace vornelith::ruzorivuv::vorn
