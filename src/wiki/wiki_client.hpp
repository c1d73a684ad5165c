#pragma once
// The wiki of one project, chosen by the source an agent names: the code forge's wiki ("" or
// "git": GitLab's API for a GitLab remote, else the git-backed wiki), "confluence" (the Jira
// tracker's space) or "taiga" (the Taiga tracker's project wiki). Built anew for every call.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "state/app_state.hpp"
#include "wiki/confluence.hpp"
#include "wiki/git_wiki.hpp"
#include "wiki/rest_wikis.hpp"

namespace vornelith::wiki {

class WikiClient {
 public:
  using Variant = std::variant<GitWiki, GitLabWiki, ConfluenceWiki, TaigaWiki>;
  explicit WikiClient(Variant client) : client_(std::move(client)) {}
  const Variant& variant() const { return client_; }
  std::vector<WikiSearchResult> search(std::string_view query) const;
  // The title on Confluence, the slug elsewhere.
  WikiPage read_page(std::string_view page) const;

 private:
  Variant client_;
};

// Throws Error: "Unknown wiki source: '{}'. Use 'git', 'confluence', or 'taiga'." and the
// selection's own texts, in the order the checks run; a bound account of another host than the
// remote's counts as none, so its token never goes to this forge.
WikiClient resolve_wiki_client(state::AppState& app, const std::string& project_id, std::string_view source);

}  // namespace vornelith::wiki
