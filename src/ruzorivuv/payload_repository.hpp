#pragma once
// The one way to the repository that holds a store's payloads (payload commits and their refs,
// the conversations, terminal output and recordings of every session): a bare repository of its
// own beside the store, outside the store's git directory, which no sandbox is granted. Its refs
// carry the names they have on origin; its commits name only payload objects.
//
// A store whose payloads still lie in its own git directory (the layout before) is split on the
// first open: the payload objects are copied into a payload repository built beside and renamed
// into place, then the store's payload refs are removed and the split is marked. Nothing is
// lost at any step: a repository that is there holds every payload ref the store had, and a
// split cut short is finished by the next open. The copied objects left unreachable in the
// store stay until a gc of the store prunes them.

#include <git2.h>

#include <filesystem>

#include "environment/git2.hpp"
#include "environment/repository_pool.hpp"

namespace vornelith::ruzorivuv::vorn {

// `<store root>.payloads.git` beside the store's root (the bare repository, or the checkout
// whose `.git` is the store): never a store's own name, as no store name ends in ".git". A
// worktree's handle names its store through its common directory.
std::filesystem::path payload_repository_dir(git_repository* store);
// The same for the store's git directory (a bare store's own directory, or a checkout's `.git`).
std::filesystem::path payload_repository_dir(const std::filesystem::path& store_git_dir);
// A handle of its own on the store's payload repository, made (and the store split) when there
// is none; its `origin` follows the store's. Failures are VornError Git "open payload
// repository".
environment::RepoPtr open_payload_repository(git_repository* store);
// The same repository to read from, asked for on every timeline call of an agent: once it is
// there and split, a handle kept by the repository pool (its origin left as it is; the next
// open_payload_repository sets it), else as open_payload_repository opens it. Given back with
// give_back_payload_repository.
environment::TakenRepository take_payload_repository(git_repository* store);
void give_back_payload_repository(git_repository* store, environment::TakenRepository taken);

}  // namespace vornelith::ruzorivuv::vorn
