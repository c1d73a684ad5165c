#pragma once
// The wiki that GitHub and Bitbucket keep as a git repository beside the code repository: a bare
// clone in the user's cache directory, cloned on first use (into a temporary sibling renamed into
// place), fetched on every later use, its Markdown pages searched and read from the tree of
// "master" (else "main"). Clone and fetch run the git program with the account's token, which it
// offers only to https on the account's host.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/git_cli.hpp"
#include "forge/types.hpp"
#include "wiki/records.hpp"

namespace vornelith::wiki {

struct WikiAuth {
  std::string token;
  bool is_oauth = false;
};

class GitWiki {
 public:
  GitWiki(std::string host, std::string owner, std::string repo, std::optional<WikiAuth> auth,
          forge::ForgeType forge_type);

  // <cache>/vornelith/wikis/<host>/<owner...>/<repo>.git; config "Could not determine cache
  // directory"; a segment that is empty, "." or "..", or holds "\" or NUL is refused (forge).
  std::filesystem::path cache_dir() const;
  std::string clone_url() const;
  std::string page_url(std::string_view slug) const;
  std::filesystem::path ensure_cloned() const;
  std::vector<WikiSearchResult> search(std::string_view query) const;
  WikiPage read_page(std::string_view page) const;

  // The search and read over an existing clone, without fetching (the benchmark's path).
  std::vector<WikiSearchResult> search_clone(const std::filesystem::path& clone, std::string_view query) const;
  WikiPage read_clone(const std::filesystem::path& clone, std::string_view page) const;

 private:
  std::optional<environment::GitRemoteAuth> remote_auth() const;
  void github_has_wiki() const;
  std::string host_, owner_, repo_;
  std::optional<WikiAuth> auth_;
  forge::ForgeType forge_type_;
};

// Fetches an existing clone of the wiki (nothing when there is none); logs only, never fails.
void background_fetch(const std::string& host, const std::string& owner, const std::string& repo,
                      const std::optional<environment::GitRemoteAuth>& auth);

// The snippet of one page for a lower-cased query: 60 characters either side of the first match
// in the content, "..." where cut; the first 120 characters when only the name matched.
std::string git_wiki_snippet(std::string_view content, std::string_view lower_query);

}  // namespace vornelith::wiki
