#pragma once
// Each session's ref directories moved out of the store's git directory to their places
// (common/store_refs.hpp), a link left in their stead: a sandbox that grants the git directory
// to read then reaches only the session's own, granted besides.

#include <git2.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vornelith::ruzorivuv::session_ref_dirs {

// Moves every session's ref directory that still lies in the git directory, and each of the
// program's other ref directories (store_refs::kHiddenRefDirs, a link made where there is none
// yet), to its place and leaves a link in its stead, each in one atomic exchange (a link made at
// the place naming itself, exchanged with the directory: no moment without the refs).
// Directories whose place is taken, or a file system without the exchange, stay as they are
// (logged; `failures` names them). Returns how many were moved. Never throws.
size_t split(const std::filesystem::path& git_dir, std::vector<std::string>* failures = nullptr);

// For a session whose refs are gone: each of its places below which the store names no ref any
// more (loose or packed) removed with its link, when it holds directories alone. Never throws.
void remove_emptied(git_repository* store, std::string_view short_sid);

}  // namespace vornelith::ruzorivuv::session_ref_dirs
