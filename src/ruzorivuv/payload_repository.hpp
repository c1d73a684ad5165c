#pragma once
// The one way to the repository that holds a store's payloads (payload commits and their refs):
// every writer and reader of payloads opens it here, never the store's handle directly, so that
// where payloads live is decided in one place.

#include <git2.h>

#include <filesystem>

#include "environment/git2.hpp"

namespace vornelith::ruzorivuv::vorn {

// The git directory that holds the payloads of the store the handle is open on (a worktree's
// handle names its store through its common directory).
std::filesystem::path payload_repository_dir(git_repository* store);
// A handle of its own on that repository (used on the calling thread only, as every handle).
environment::RepoPtr open_payload_repository(git_repository* store);

}  // namespace vornelith::ruzorivuv::vorn
