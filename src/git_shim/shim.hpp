#pragma once
// The git shim program: decides on the command line, then either refuses (status 2, hint on
// standard error) or runs the real git with the arguments byte for byte and
// VORNELITH_GIT_SHIM_INVOKED=1, and ends with its status (1 when a signal ended it; 127 when no
// real git can be found or started).

namespace vornelith::git_shim {

inline constexpr int kRefusedStatus = 2;
inline constexpr int kNoGitStatus = 127;

int run(int argc, char** argv);

}  // namespace vornelith::git_shim
