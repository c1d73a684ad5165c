#pragma once
// What works on a forge account as a whole rather than on one repository: a page of the
// repositories it can see, a new repository, and the places it can own repositories in. No
// ForgeClient is built: each call takes the account's provider, host, token, user name and OAuth
// flag as the caller resolved them, and sends its requests once, one after another.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "forge/types.hpp"

namespace vornelith::forge {

inline constexpr uint32_t kRepoPageSize = 50;

struct ForgeRepoQuery {
  ForgeType forge_type = ForgeType::GitHub;
  std::string hostname;  // GitHub and GitLab
  std::string token;
  std::optional<std::string> username;  // Bitbucket
  bool is_oauth = false;                // GitLab
  uint32_t page = 1;                    // 1 for the first, passed on unchanged
  std::optional<std::string> search;    // the empty text counts as none
  std::optional<std::string> workspace;  // a ForgeWorkspace's slug
  std::optional<bool> workspace_is_personal;
};

struct CreatedRepository {
  std::string clone_url;  // https
  std::string full_name;
  std::string default_branch;  // "main" when the forge names none
};

// At most 50 repositories in the provider's order (across all Bitbucket workspaces: newest
// first). Errors: forge, provider_auth for a 401 or 403 answer.
std::vector<ForgeRepo> list_repos_for_forge(const ForgeRepoQuery& query);
// Creates exactly one repository or none. A refusal is forge with the provider's friendly text
// (also for 401 and 403); what is refused before sending is invalid_operation.
CreatedRepository create_repo_for_forge(ForgeType forge_type, const std::string& hostname, const std::string& token,
                                        const std::optional<std::string>& username, bool is_oauth,
                                        const CreateRepository& request);
// The account's own namespace first (not on Bitbucket), then its organisations, groups or
// workspaces.
std::vector<ForgeWorkspace> list_workspaces_for_forge(ForgeType forge_type, const std::string& hostname,
                                                      const std::string& token,
                                                      const std::optional<std::string>& username, bool is_oauth);

namespace github {
std::vector<ForgeRepo> github_list_repos(const ForgeRepoQuery& query);
CreatedRepository github_create_repo(const std::string& hostname, const std::string& token,
                                     const CreateRepository& request);
std::vector<ForgeWorkspace> github_list_workspaces(const std::string& hostname, const std::string& token);
}  // namespace github

namespace gitlab {
std::vector<ForgeRepo> gitlab_list_repos(const ForgeRepoQuery& query);
CreatedRepository gitlab_create_repo(const std::string& hostname, const std::string& token, bool is_oauth,
                                     const CreateRepository& request);
std::vector<ForgeWorkspace> gitlab_list_workspaces(const std::string& hostname, const std::string& token,
                                                   bool is_oauth);
}  // namespace gitlab

namespace bitbucket {
std::vector<ForgeRepo> bitbucket_list_repos(const ForgeRepoQuery& query);
CreatedRepository bitbucket_create_repo(const std::optional<std::string>& username, const std::string& token,
                                        const CreateRepository& request);
// The host is not used: Bitbucket Cloud has one API. No workspace is personal; a workspace listed
// twice is looked up and listed once.
std::vector<ForgeWorkspace> bitbucket_list_workspaces(const std::optional<std::string>& username,
                                                      const std::string& hostname, const std::string& token);
// The slug as Bitbucket names a repository after its name: lower-cased, blanks as "-".
std::string repository_slug(std::string_view name);
}  // namespace bitbucket

}  // namespace vornelith::forge
