#pragma once
// Reading and writing files of a worktree strictly beneath its root: the common opener
// (common/beneath.hpp) with no link followed anywhere on the way; a symbolic link at the leaf is
// read as its link text and replaced (never followed) when the file is written or removed.
// Failures are beneath::Error.

#include <string_view>

#include "common/beneath.hpp"

namespace vornelith::ruzorivuv::beneath {

using fs::beneath::Error;
using fs::beneath::Root;

// True when no component of the relative path is empty, ".", ".." or ".git" (in any letter
// case), and the path is not absolute.
bool is_safe_relative_path(std::string_view path);

}  // namespace vornelith::ruzorivuv::beneath
