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

}  // namespace vornelith::forge
