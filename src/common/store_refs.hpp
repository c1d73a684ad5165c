#pragma once
// Which refs of a session store one session's agent may see: the shared ones (the project's
// branches, tags, remote-tracking branches and the base branches' recorded tips) and its own
// session's (its lines and records, its WIP captures, its review ref). Every other ref the program
// writes names some session's objects: another session's refs, a fetch's incoming refs, a push's
// temporary refs, the records of payload migrations and of merges into a parent. Pure functions.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vornelith::store_refs {

// The shared ref directories, below the git directory.
inline constexpr std::array<std::string_view, 4> kSharedRefDirs = {"refs/heads", "refs/tags", "refs/remotes",
                                                                   "refs/vornelith/base"};
// The directories below which each session has one of its own, named by its short id.
inline constexpr std::array<std::string_view, 3> kSessionRefDirs = {"refs/vornelith/sessions", "refs/vornelith/wip",
                                                                    "refs/vornelith/reviews"};

// `name` lies below one of kSharedRefDirs.
bool is_shared(std::string_view name);
// `name` lies below `<kind>/<short_sid>/` for one of kSessionRefDirs; never for an empty id or
// one holding "/".
bool is_session_own(std::string_view name, std::string_view short_sid);
// is_shared or is_session_own.
bool is_visible_to(std::string_view name, std::string_view short_sid);
// The session's own ref directories, `<kind>/<short_sid>` for each of kSessionRefDirs.
std::vector<std::string> session_ref_dirs(std::string_view short_sid);

}  // namespace vornelith::store_refs
