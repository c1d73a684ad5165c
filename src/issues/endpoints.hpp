#pragma once
// The fixed addresses of the trackers' and forges' public services, in one record so that tests can aim every
// client at fakes on 127.0.0.1. Addresses built from a stored host ("https://{host}/api/v4") go
// through `https_base`, which speaks plain http only to a loopback fake the shared HTTP client's
// test switch admits.

#include <string>
#include <string_view>

#include "http/client.hpp"

namespace vornelith::issues {

struct TrackerEndpoints {
  // The public GitHub host: a repository on it is served by `github_api`; any other host by
  // "https://{host}/api/v3".
  std::string github_public_host = "github.com";
  std::string github_api = "https://api.github.com";
  // GitHub's GraphQL endpoint (review-thread state of the forge clients).
  std::string github_graphql = "https://api.github.com/graphql";
  // The Bitbucket Cloud API origin (scheme, host, port); the REST 2.0 paths follow "/2.0". Page
  // links are followed only on this origin.
  std::string bitbucket_api = "https://api.bitbucket.org";
  // Atlassian's API host: the OAuth gateway "/ex/jira/{cloud id}" and the accessible-resources list.
  std::string atlassian_api = "https://api.atlassian.com";
  std::string linear_graphql = "https://api.linear.app/graphql";
  // Trello's API root; paths follow it ("/boards/{id}/cards").
  std::string trello_api = "https://api.trello.com/1";
  // The account-linking service: "/connect/{provider}" opens a linking flow in the browser,
  // "/api/oauth/refresh/{provider}" renews an OAuth account's access token.
  std::string account_linking = "https://connect.vornelith.app";
  // The public GitLab and Bitbucket hosts that a package's home page is recognised by.
  std::string gitlab_public_host = "gitlab.com";
  std::string bitbucket_public_host = "bitbucket.org";
  // The package registries that name a library's source repository.
  std::string npm_registry = "https://registry.npmjs.org";
  std::string pypi = "https://pypi.org";
  std::string maven_search = "https://search.maven.org";
  std::string nuget_api = "https://api.nuget.org";
  std::string rubygems = "https://rubygems.org";
  // Where git-backed wikis are cloned from: empty for "https://{host}" of the code repository;
  // otherwise this base takes the place of scheme and host ("file:///srv/wikis/{host}").
  std::string wiki_clone_base;
};

// The endpoints in force (the public ones unless a test replaced them). A copy: safe from any thread.
TrackerEndpoints tracker_endpoints();
// Replaces them; tests only.
void set_tracker_endpoints(TrackerEndpoints endpoints);

// Keeps the endpoints in place for a test's lifetime and restores the previous ones after.
class ScopedTrackerEndpoints {
 public:
  explicit ScopedTrackerEndpoints(TrackerEndpoints endpoints);
  ~ScopedTrackerEndpoints();
  ScopedTrackerEndpoints(const ScopedTrackerEndpoints&) = delete;
  ScopedTrackerEndpoints& operator=(const ScopedTrackerEndpoints&) = delete;

 private:
  TrackerEndpoints previous_;
};

// Where a token of a provider account (its stored `forge_type`: "github", "gitlab", "bitbucket",
// "jira", "linear", "trello", "taiga", in any letter case) may go: the account's host, and the
// provider's API hosts among these endpoints: GitHub's API and GraphQL hosts for the public host,
// Bitbucket's API host, Atlassian's gateway for Jira, Linear's and Trello's API hosts (which are
// also the account host of an account stored without one).
http::TokenScope provider_token_scope(std::string_view provider, std::string_view account_host);

// "https://{host}{suffix}", or "http://{host}{suffix}" when the shared HTTP client admits
// "http://{host}" as a test loopback address (never in the program).
std::string https_base(std::string_view host, std::string_view suffix = "");

}  // namespace vornelith::issues
