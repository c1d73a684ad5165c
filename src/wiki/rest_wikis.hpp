#pragma once
// The wikis read through a REST API: a GitLab project's wiki (API v4) and a Taiga project's wiki
// (API v1). GET requests only, on the shared HTTP client; the token goes only to the account's
// host.

#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "wiki/records.hpp"

namespace vornelith::wiki {

class GitLabWiki {
 public:
  GitLabWiki(std::string host, std::string owner, std::string repo, std::string token, bool is_oauth);
  // "https://{host}/api/v4/projects/{owner/repo as one segment}/{path}". Throws forge
  // "Invalid project path: ..." for a dot segment.
  std::string api_url(std::string_view path) const;
  http::Request gitlab_get(std::string url) const;
  std::string page_url(std::string_view slug) const;
  std::vector<WikiSearchResult> search(std::string_view query) const;
  WikiPage read_page(std::string_view slug) const;
  // The walks over the answers (the client's and the fuzzer's).
  std::vector<WikiSearchResult> search_results(std::string_view body) const;
  WikiPage page_in(std::string_view body, std::string_view slug) const;

 private:
  std::string host_, owner_, repo_, token_;
  bool is_oauth_;
};

class TaigaWiki {
 public:
  TaigaWiki(std::string host_or_address, std::string token, std::string project_id);
  const std::string& api_base() const { return api_base_; }
  http::Request taiga_get(std::string url) const;
  std::string page_url(std::string_view slug) const;
  std::vector<WikiSearchResult> search(std::string_view query) const;
  WikiPage read_page(std::string_view slug) const;
  std::vector<WikiSearchResult> search_results(std::string_view body, std::string_view query) const;
  WikiPage page_in(std::string_view body, std::string_view slug) const;

 private:
  std::string api_base_, token_, project_id_;
  std::string account_host_;
};

}  // namespace vornelith::wiki
