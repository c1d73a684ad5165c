#pragma once
// What an object directory the program itself writes holds, as files: its loose objects, its
// packs and the objects each pack's index names; and a pack's removal. For the store's own object
// directory and the sessions' (environment/store_objects.hpp), never for one an agent writes.

#include <git2/oid.h>

#include <filesystem>
#include <utility>
#include <string_view>
#include <vector>

namespace vornelith::environment::object_dirs {

// Whether `name` is one of git's fan-out directory names (two lowercase hex digits).
bool is_fan_out(std::string_view name);
// The loose objects below `objects` (its fan-out directories), each with its file.
std::vector<std::pair<git_oid, std::filesystem::path>> loose_objects(const std::filesystem::path& objects);

// The packs of `objects/pack` that have both their index and their pack file, as
// `<dir>/pack-<hash>` (no extension), in name order.
std::vector<std::filesystem::path> packs(const std::filesystem::path& objects);
// Whether git keeps the pack whatever a repack finds (a `.keep` or `.promisor` file beside it).
bool is_kept(const std::filesystem::path& pack);
// The objects the pack's index names. Throws Error::git when it cannot be read.
std::vector<git_oid> pack_objects(const std::filesystem::path& pack);
// Removes the pack's files, its index first (readers that list the directory then no longer
// see it).
void remove_pack(const std::filesystem::path& pack);

// Sorts and removes repeats, for the look-ups below.
void sort_unique(std::vector<git_oid>& ids);
// Whether the sorted `ids` hold `id`.
bool holds(const std::vector<git_oid>& ids, const git_oid& id);

}  // namespace vornelith::environment::object_dirs
