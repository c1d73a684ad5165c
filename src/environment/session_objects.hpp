#pragma once
// A sandboxed agent's git writes its new objects in a directory of its session's
// (`store_refs::agent_objects_place`; before that was made, its worktree entry's own
// <store>/worktrees/<name>/objects), the store's objects being read-only to it. Before the
// program builds on them (a checkpoint, a WIP save, a git run of the door), it keeps them: each
// object is written into the store's object database, so that its name is computed again and no
// file the agent wrote can stand in for one the store holds, and only then removed from the
// session's directory. The program itself reads the store's objects alone: what is not kept does
// not exist for it.
//
// Everything in that directory is the agent's: it is read beneath it, following no link (a
// linked fan-out directory, `pack/`, pack or object is left alone and logged) and none of its
// `info/alternates`; an object is taken only when its header declares at most the store's blob
// limit, and its content hashes to its name. Loose objects are inflated as a stream; packed ones
// are read whole within that limit, a pack's shape (pack_shape.hpp) looked at first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <git2.h>

namespace vornelith::environment::session_objects {

// The largest object kept: the store's blob limit, as for a file of a checkpoint (100 MiB).
inline constexpr uint64_t kMaxObjectBytes = 104'857'600;

// What one keep spends at most, over all the objects of the directory: a pack holding a delta
// chain deeper than git's own default is not read; past the objects, the bytes resolved (a
// delta's result once for each link of its chain) or the time, keep stops and leaves the rest
// where it is (not kept, as a refused object).
inline constexpr unsigned kMaxChainDepth = 50;
inline constexpr size_t kMaxKeepObjects = 100'000;
inline constexpr uint64_t kMaxKeepBytes = uint64_t{2} << 30;
inline constexpr std::chrono::seconds kKeepTime{30};

struct KeepLimits {
  size_t objects = kMaxKeepObjects;
  uint64_t bytes = kMaxKeepBytes;
  std::chrono::milliseconds time = kKeepTime;
};

// The session's object directory of the linked worktree `repo`, when its git directory is
// canonically <common>/worktrees/<name>; nothing for another repository.
std::optional<std::filesystem::path> dir_of(git_repository* repo);

struct Kept {
  size_t objects = 0;  // written into the store (or found there) and removed from the session's
  size_t refused = 0;  // left where they are: unreadable, too large, or not the object their name says
  size_t links = 0;    // links where a fan-out directory, `pack/`, a pack or an object would be: left alone
  bool operator==(const Kept&) const = default;
};

// Moves what the session's object directory holds (loose objects and packs) into the session's
// own objects in the store. Never
// removes a file before the store holds its object, and never follows a link out of the session's
// directory to read or remove anything. Nothing happens when the directory does not exist.
Kept keep(git_repository* repo);

// The same for the object directory `own` of a session and its store's common directory `store`:
// into the objects of the session `short_sid`, or, without, of the session whose worktree entry
// holds `own` (store_objects.hpp); any other directory's into the store's whole database.
// A session's entry's `objects` brings the place its agent's git writes now with it
// (store_refs::agent_objects_place).
Kept keep_into(const std::filesystem::path& own, const std::filesystem::path& store, size_t limit = kMaxObjectBytes,
               const KeepLimits& limits = {}, std::string_view short_sid = {});

// Makes the session's `store_refs::agent_objects_place` in the store `common` (its git
// directory), each level a directory of the program's: before its agent starts or a step of its
// runs under its walls, neither of which may make it.
void make_agent_place(const std::filesystem::path& common, std::string_view short_sid);

// Keeps what the sessions' agents' git wrote in their worktree entries of the store `common`
// before their places were made (keep_into of each entry's `objects` that holds anything), out of
// the git directory that every session's sandbox reads.
void keep_entries(const std::filesystem::path& common);

}  // namespace vornelith::environment::session_objects
