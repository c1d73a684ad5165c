#include "forge/client.hpp"

namespace vornelith::forge {

ForgeClient ForgeClient::make(const ForgeInfo& info, const std::string& token,
                              const std::optional<std::string>& username, bool is_oauth) {
  switch (info.forge_type) {
    case ForgeType::GitHub:
      return ForgeClient(GitHubForge(info.hostname, info.owner, info.repo, token));
    case ForgeType::GitLab:
      return ForgeClient(
          std::variant<GitHubForge, GitLabForge, BitbucketForge>(std::in_place_index<1>, info.hostname, info.owner,
                                                                 info.repo, token, is_oauth));
    case ForgeType::Bitbucket:
      break;
  }
  return ForgeClient(std::variant<GitHubForge, GitLabForge, BitbucketForge>(
      std::in_place_index<2>, info.hostname, info.owner, info.repo, username.value_or(""), token, is_oauth));
}

std::vector<PullRequestInfo> ForgeClient::list_pull_requests(PullRequestState state) const {
  return std::visit([&](const auto& p) { return p.list_pull_requests(state); }, provider_);
}
PullRequestInfo ForgeClient::get_pull_request(int64_t number) const {
  return std::visit([&](const auto& p) { return p.get_pull_request(number); }, provider_);
}
PullRequestDetail ForgeClient::get_pull_request_detail(int64_t number) const {
  return std::visit([&](const auto& p) { return p.get_pull_request_detail(number); }, provider_);
}
std::vector<PullRequestFile> ForgeClient::list_pull_request_files(int64_t number) const {
  return std::visit([&](const auto& p) { return p.list_pull_request_files(number); }, provider_);
}
std::string ForgeClient::get_authenticated_username() const {
  return std::visit([](const auto& p) { return p.get_authenticated_username(); }, provider_);
}
std::vector<CheckStatus> ForgeClient::list_checks(const std::string& sha) const {
  return std::visit([&](const auto& p) { return p.list_checks(sha); }, provider_);
}
std::string ForgeClient::get_check_log(const std::string& check_id) const {
  return std::visit([&](const auto& p) { return p.get_check_log(check_id); }, provider_);
}

std::vector<ReviewThread> ForgeClient::list_review_threads(int64_t number) const {
  return std::visit([&](const auto& p) { return p.list_review_threads(number); }, provider_);
}
void ForgeClient::resolve_thread(int64_t number, const std::string& thread_id) const {
  std::visit([&](const auto& p) { p.resolve_thread(number, thread_id); }, provider_);
}
void ForgeClient::unresolve_thread(int64_t number, const std::string& thread_id) const {
  std::visit([&](const auto& p) { p.unresolve_thread(number, thread_id); }, provider_);
}
ReviewThread ForgeClient::create_review_comment(int64_t number, const std::string& commit_sha,
                                                const CreateReviewComment& comment) const {
  return std::visit([&](const auto& p) { return p.create_review_comment(number, commit_sha, comment); }, provider_);
}
ReviewComment ForgeClient::reply_to_thread(int64_t number, const std::string& thread_id, const std::string& body) const {
  return std::visit([&](const auto& p) { return p.reply_to_thread(number, thread_id, body); }, provider_);
}
ReviewComment ForgeClient::edit_comment(int64_t number, const std::string& thread_id, const std::string& comment_id,
                                        const std::string& body) const {
  return std::visit([&](const auto& p) { return p.edit_comment(number, thread_id, comment_id, body); }, provider_);
}
PullRequestInfo ForgeClient::create_pull_request(const CreatePullRequest& request) const {
  return std::visit([&](const auto& p) { return p.create_pull_request(request); }, provider_);
}
void ForgeClient::approve_pull_request(int64_t number) const {
  std::visit([&](const auto& p) { p.approve_pull_request(number); }, provider_);
}
void ForgeClient::request_changes(int64_t number, const std::string& body) const {
  std::visit([&](const auto& p) { p.request_changes(number, body); }, provider_);
}
void ForgeClient::merge_pull_request(int64_t number, std::optional<bool> squash,
                                     std::optional<bool> delete_branch) const {
  std::visit([&](const auto& p) { p.merge_pull_request(number, squash, delete_branch); }, provider_);
}

}  // namespace vornelith::forge
