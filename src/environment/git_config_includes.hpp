#pragma once
// What a git configuration file includes: the values of its `include.path` and
// `includeIf.<condition>.path` entries, read with git's own syntax, and the files a value names.
// The repository pool stamps those files, so a kept repository is dropped when one of them
// changes; a text this reading cannot follow as git does is reported as such (nullopt), and the
// pool then keeps nothing opened from it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornelith::environment::git_config_includes {

// Every include value of the text, in file order, whatever its condition; nullopt when the text
// is not a configuration git reads (a bad section header, a stray character, an unknown escape,
// an unterminated quote) or an include entry has no value.
std::optional<std::vector<std::string>> include_values(std::string_view text);

// The homes an include value's "~" may mean: git's ($HOME), the owner's of a "~user/" prefix
// (looked up by the caller), and libgit2's (the first of its global configuration directories).
struct Homes {
  std::optional<std::string> git_home;
  std::optional<std::string> libgit2_home;
  // The home directory of a user name, none when there is no such user.
  std::optional<std::string> (*user_home)(const std::string& user) = nullptr;
};

// The files `value`, found in the file at `including`, may name: git's reading ("~/" and
// "~user/" expanded, a relative path taken from the including file's directory) and libgit2's
// ("~/" from its own home, anything else relative to that directory), each once. Empty for an
// empty value.
std::vector<std::string> include_targets(std::string_view value, const std::string& including, const Homes& homes);

}  // namespace vornelith::environment::git_config_includes
