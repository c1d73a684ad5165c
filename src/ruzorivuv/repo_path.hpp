#pragma once
// Where the session store lives: the store home, each project's bare repository inside it (from
// the project's clone URL) and the directory that puts the git shim first on an agent's PATH.
// Plain functions: they return a path or nullopt and let no file-system error escape.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornelith::ruzorivuv::repo_path {

namespace stdfs = std::filesystem;

struct OwnerRepo {
  std::string owner;  // may hold several components ("group/sub")
  std::string name;
  bool operator==(const OwnerRepo&) const = default;
};

// $VORNELITH_HOME when set (valid UTF-8, not empty), else ~/.vornelith (".vornelith" when no home
// directory is known). Creates nothing.
stdfs::path vornelith_home();

// <root>/repos/<owner>/<name>, reusing an existing owner or repository directory whose name
// differs only in letter case.
stdfs::path bare_repo_path(const stdfs::path& root, std::string_view owner, std::string_view name);
// The first directory entry that is a directory and whose name equals `name` ignoring case.
std::optional<std::string> find_ci_dirname(const stdfs::path& dir, std::string_view name);
// Owner and repository of a clone URL (scp-like "git@host:o/r", https://, http://, ssh://git@).
std::optional<OwnerRepo> parse_org_repo(std::string_view url);
// Splits the path part of a clone URL; refuses components that could leave <root>/repos.
std::optional<OwnerRepo> split_owner_repo(std::string_view path);
std::optional<stdfs::path> bare_repo_path_from_url(const stdfs::path& root, std::string_view url);

// The directory to put first on an agent's PATH so that its `git` is the shim: from
// $VORNELITH_GIT_SHIM_DIR, else from the directory of the running program.
std::optional<stdfs::path> git_shim_dir();
// A `git` in `dir` is used only when it is the shim (the same file as, or a byte-for-byte copy
// of, the shim program beside it, or the store's own shims directory); otherwise the shim program
// in `dir` is copied to <home>/shims/git and that directory is returned.
std::optional<stdfs::path> git_shim_dir_from_binary_dir(const stdfs::path& dir);

}  // namespace vornelith::ruzorivuv::repo_path
