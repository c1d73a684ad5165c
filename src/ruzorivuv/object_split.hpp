#pragma once
// A store made before its objects were split by session (environment/store_objects.hpp) is split
// once, on its first open, and marked: each session's own objects (what its refs reach that the
// shared refs do not) copied into its directory and named in the store's alternates, and then
// taken out of the store's own objects, which keep everything else (nothing reachable from any
// other ref, nor any object no ref reaches, is dropped).

#include <filesystem>

namespace vornelith::ruzorivuv::object_split {

// Splits the store at the git directory `git_dir` unless it is marked split; marks it. Safe to
// run again after being cut short; a second caller meanwhile waits. Throws Error::git.
void split_once(const std::filesystem::path& git_dir);

// Whether the store is marked split.
bool is_split(const std::filesystem::path& git_dir);

// Marks a store made new (a clone, an import, a re-clone), which holds no session's objects.
// Throws Error::git.
void mark_split(const std::filesystem::path& git_dir);

}  // namespace vornelith::ruzorivuv::object_split
