#pragma once
// A sandboxed agent's git writes its new objects in its worktree's own object directory
// (<store>/worktrees/<name>/objects), the store's objects being read-only to it. Before the
// program builds on them (a checkpoint), it keeps them: each object is read and written into the
// store's object database, so that its name is computed again and no file the agent wrote can
// stand in for one the store holds, and only then removed from the session's directory.

#include <cstddef>
#include <filesystem>
#include <optional>

#include <git2.h>

namespace vornelith::ruzorivuv::session_objects {

// The session's object directory of the linked worktree `repo`, when its git directory is
// canonically <common>/worktrees/<name>; nothing for another repository.
std::optional<std::filesystem::path> dir_of(git_repository* repo);

struct Kept {
  size_t objects = 0;  // written into the store (or found there) and removed from the session's
  size_t refused = 0;  // left where they are: unreadable, or not the object their name says
  bool operator==(const Kept&) const = default;
};

// Moves what the session's object directory holds (loose objects and packs) into the store. Never
// removes a file before the store holds its object, and never follows a link out of the session's
// directory to remove anything. Nothing happens when the directory does not exist.
Kept keep(git_repository* repo);

}  // namespace vornelith::ruzorivuv::session_objects
