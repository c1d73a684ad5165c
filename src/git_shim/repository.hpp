#pragma once
// Which repository a git command line works in, found as git finds it: the git directory named by
// --git-dir (or --bare) or GIT_DIR, else the first `.git` (a directory, or a file naming one) or
// git directory met going up from where the command starts (after each -C). The shim asks it so
// that what the environment says of one repository (the sandboxed agent's GIT_COMMON_DIR) reaches
// no other.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornelith::git_shim {

// What a `.git` file names: the text after "gitdir: ", the line ends at its end cut (as git reads
// it); nothing when the text is not such a file's.
std::optional<std::string> gitfile_target(std::string_view text);

// The git directory the command line `args` (without the program's name), started in `cwd` with
// GIT_DIR `git_dir_env` (null: unset), works in; nothing when it finds none. With
// `common_dir_set` (GIT_COMMON_DIR in the environment) a directory holding a valid HEAD alone is
// a git directory, as git takes it then.
std::optional<std::filesystem::path> command_git_dir(const std::vector<std::string_view>& args,
                                                     const std::filesystem::path& cwd, const char* git_dir_env,
                                                     bool common_dir_set = false);

// The directory the command line `args` started in `cwd` works from: `cwd` changed to by each
// `-C` in turn (canonical); nothing where git could not change to one.
std::optional<std::filesystem::path> command_start(const std::vector<std::string_view>& args,
                                                   const std::filesystem::path& cwd);

// Whether `a` and `b` are the same existing directory.
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `dir` or a directory above it holds a `.git` file naming the git directory `git_dir`: it
// lies in the work tree of that worktree entry.
bool within_work_tree_of(const std::filesystem::path& dir, const std::filesystem::path& git_dir);

}  // namespace vornelith::git_shim
