#pragma once
// `ForgeClient`: the one object through which the system talks to a code forge. It holds exactly
// one provider client, built from the repository's ForgeInfo and an account's token, and forwards
// each operation to it; it adds no caching, retry or logging of its own. Several operations may
// run at once on one client: the provider clients are immutable.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "forge/bitbucket.hpp"
#include "forge/github.hpp"
#include "forge/gitlab.hpp"
#include "forge/types.hpp"

namespace vornelith::forge {

class ForgeClient {
 public:
  // By the ForgeInfo's forge type; the user name serves Bitbucket only (empty when none), the
  // OAuth flag GitLab and Bitbucket. Cannot fail and sends nothing.
  static ForgeClient make(const ForgeInfo& info, const std::string& token, const std::optional<std::string>& username,
                          bool is_oauth);

  ForgeType forge_type() const { return static_cast<ForgeType>(provider_.index()); }
  const std::variant<GitHubForge, GitLabForge, BitbucketForge>& provider() const { return provider_; }

  // Every failure is an Error: forge, or provider_auth for a 401 or 403 answer.
  std::vector<PullRequestInfo> list_pull_requests(PullRequestState state) const;
  PullRequestInfo get_pull_request(int64_t number) const;
  PullRequestDetail get_pull_request_detail(int64_t number) const;
  std::vector<PullRequestFile> list_pull_request_files(int64_t number) const;
  std::string get_authenticated_username() const;
  std::vector<CheckStatus> list_checks(const std::string& sha) const;
  // The check's log cut to its last 200 lines; Bitbucket has none.
  std::string get_check_log(const std::string& check_id) const;

  // Threads and comments are named by the ids these return (a GitHub comment's node id, a GitLab
  // discussion id or note id, a Bitbucket comment id in decimal) and take them back unchanged.
  std::vector<ReviewThread> list_review_threads(int64_t number) const;
  void resolve_thread(int64_t number, const std::string& thread_id) const;
  void unresolve_thread(int64_t number, const std::string& thread_id) const;
  ReviewThread create_review_comment(int64_t number, const std::string& commit_sha,
                                     const CreateReviewComment& comment) const;
  ReviewComment reply_to_thread(int64_t number, const std::string& thread_id, const std::string& body) const;
  ReviewComment edit_comment(int64_t number, const std::string& thread_id, const std::string& comment_id,
                             const std::string& body) const;

  PullRequestInfo create_pull_request(const CreatePullRequest& request) const;
  void approve_pull_request(int64_t number) const;
  void request_changes(int64_t number, const std::string& body) const;
  void merge_pull_request(int64_t number, std::optional<bool> squash, std::optional<bool> delete_branch) const;

 private:
  explicit ForgeClient(std::variant<GitHubForge, GitLabForge, BitbucketForge> provider)
      : provider_(std::move(provider)) {}

  std::variant<GitHubForge, GitLabForge, BitbucketForge> provider_;
};

}  // namespace vornelith::forge
