#pragma once
// `GitHubForge`: the GitHub REST v3 client of one repository with one account token. Every request
// carries exactly Authorization (Bearer), Accept and User-Agent, in that order; answers are
// checked and decoded through the frame. The answer records are decoded strictly by key (unknown
// keys ignored, a repeated one refused).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/frame.hpp"
#include "forge/types.hpp"

namespace vornelith::forge {

struct GitHubBranch {
  std::string ref;
  static constexpr auto fields() { return std::make_tuple(codec::field("ref", &GitHubBranch::ref)); }
};

struct GitHubBranchDetail {
  std::string ref;
  std::string sha;
  static constexpr auto fields() {
    using codec::field;
    return std::make_tuple(field("ref", &GitHubBranchDetail::ref), field("sha", &GitHubBranchDetail::sha));
  }
};

struct GitHubUser {
  std::string login;
  std::optional<std::string> avatar_url;
  static constexpr auto fields() {
    using codec::field;
    return std::make_tuple(field("login", &GitHubUser::login), field("avatar_url", &GitHubUser::avatar_url));
  }
};
// The user of a review, a review comment and a requested reviewer: the same two keys.
using GitHubReviewerUser = GitHubUser;

struct GitHubLabel {
  std::string name;
  static constexpr auto fields() { return std::make_tuple(codec::field("name", &GitHubLabel::name)); }
};

struct GitHubPR {
  int64_t number = 0;
  std::string html_url;
  std::string title;
  std::string state;
  std::optional<bool> draft;
  GitHubBranch head;
  GitHubBranch base;
  static constexpr auto fields() {
    using codec::field;
    using P = GitHubPR;
    return std::make_tuple(field("number", &P::number), field("html_url", &P::html_url), field("title", &P::title),
                           field("state", &P::state), field("draft", &P::draft), field("head", &P::head),
                           field("base", &P::base));
  }
  PullRequestInfo into_info() &&;
};

struct GitHubPRDetail {
  int64_t number = 0;
  std::string html_url;
  std::string title;
  std::optional<std::string> body;
  std::string state;
  std::optional<bool> draft;
  GitHubBranchDetail head;
  GitHubBranch base;
  GitHubUser user;
  std::optional<int64_t> additions;
  std::optional<int64_t> deletions;
  std::optional<int64_t> changed_files;
  std::optional<bool> mergeable;
  std::optional<std::vector<GitHubLabel>> labels;
  std::optional<std::vector<GitHubReviewerUser>> requested_reviewers;
  static constexpr auto fields() {
    using codec::field;
    using P = GitHubPRDetail;
    return std::make_tuple(field("number", &P::number), field("html_url", &P::html_url), field("title", &P::title),
                           field("body", &P::body), field("state", &P::state), field("draft", &P::draft),
                           field("head", &P::head), field("base", &P::base), field("user", &P::user),
                           field("additions", &P::additions), field("deletions", &P::deletions),
                           field("changed_files", &P::changed_files), field("mergeable", &P::mergeable),
                           field("labels", &P::labels), field("requested_reviewers", &P::requested_reviewers));
  }
};

struct GitHubReview {
  GitHubReviewerUser user;
  std::string state;
  static constexpr auto fields() {
    using codec::field;
    return std::make_tuple(field("user", &GitHubReview::user), field("state", &GitHubReview::state));
  }
};

struct GitHubReviewComment {
  int64_t id = 0;
  std::string node_id;
  GitHubReviewerUser user;
  std::string body;
  std::string created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> path;
  std::optional<int64_t> line;
  std::optional<int64_t> original_line;
  std::optional<std::string> side;
  std::optional<std::string> diff_hunk;
  std::optional<int64_t> in_reply_to_id;
  static constexpr auto fields() {
    using codec::field;
    using P = GitHubReviewComment;
    return std::make_tuple(field("id", &P::id), field("node_id", &P::node_id), field("user", &P::user),
                           field("body", &P::body), field("created_at", &P::created_at),
                           field("updated_at", &P::updated_at), field("path", &P::path), field("line", &P::line),
                           field("original_line", &P::original_line), field("side", &P::side),
                           field("diff_hunk", &P::diff_hunk), field("in_reply_to_id", &P::in_reply_to_id));
  }
};

struct GitHubFile {
  std::string filename;
  std::string status;
  int64_t additions = 0;
  int64_t deletions = 0;
  std::optional<std::string> patch;
  std::optional<std::string> previous_filename;
  static constexpr auto fields() {
    using codec::field;
    using P = GitHubFile;
    return std::make_tuple(field("filename", &P::filename), field("status", &P::status),
                           field("additions", &P::additions), field("deletions", &P::deletions),
                           field("patch", &P::patch), field("previous_filename", &P::previous_filename));
  }
};

struct GitHubCheckOutput {
  std::optional<std::string> title;
  static constexpr auto fields() { return std::make_tuple(codec::field("title", &GitHubCheckOutput::title)); }
};

struct GitHubCheckRun {
  int64_t id = 0;
  std::string name;
  std::string status;
  std::optional<std::string> conclusion;
  std::optional<std::string> html_url;
  std::optional<GitHubCheckOutput> output;
  static constexpr auto fields() {
    using codec::field;
    using P = GitHubCheckRun;
    return std::make_tuple(field("id", &P::id), field("name", &P::name), field("status", &P::status),
                           field("conclusion", &P::conclusion), field("html_url", &P::html_url),
                           field("output", &P::output));
  }
};

struct GitHubCheckRuns {
  std::vector<GitHubCheckRun> check_runs;
  static constexpr auto fields() { return std::make_tuple(codec::field("check_runs", &GitHubCheckRuns::check_runs)); }
};

struct GitHubOwner {
  std::string login;
  static constexpr auto fields() { return std::make_tuple(codec::field("login", &GitHubOwner::login)); }
};

struct GitHubRepo {
  std::string full_name;
  std::string name;
  std::string clone_url;
  std::optional<std::string> description;
  std::optional<std::string> default_branch;
  bool private_ = false;
  std::string updated_at;
  GitHubOwner owner;
  static constexpr auto fields() {
    using codec::field;
    using P = GitHubRepo;
    return std::make_tuple(field("full_name", &P::full_name), field("name", &P::name),
                           field("clone_url", &P::clone_url), field("description", &P::description),
                           field("default_branch", &P::default_branch), field("private", &P::private_),
                           field("updated_at", &P::updated_at), field("owner", &P::owner));
  }
  // A missing default branch is "main".
  ForgeRepo into_forge_repo() &&;
};

struct GitHubOrg {
  std::string login;
  static constexpr auto fields() { return std::make_tuple(codec::field("login", &GitHubOrg::login)); }
};

struct GitHubSearchResult {
  std::vector<GitHubRepo> items;
  static constexpr auto fields() { return std::make_tuple(codec::field("items", &GitHubSearchResult::items)); }
};

// The signed-in user's name.
struct GhUser {
  std::string login;
  static constexpr auto fields() { return std::make_tuple(codec::field("login", &GhUser::login)); }
};

// The messages of a GitHub error body's "errors" joined by "; ", else its "message", else the body.
std::string github_friendly_error(std::string_view body);

// The answers mapped into the neutral records: the detail with its reviewers (the last review of
// each user decides, a plain comment never hiding a verdict; logins in order of first appearance),
// the first 100 files and the first 100 check runs.
PullRequestDetail github_detail(GitHubPRDetail pr, std::vector<GitHubReview> reviews);
std::vector<PullRequestFile> github_files(std::vector<GitHubFile> files);
std::vector<CheckStatus> github_checks(GitHubCheckRuns runs);

class GitHubForge {
 public:
  // The public host (exactly, case included) is served by the public API; any other host by
  // "https://{host}/api/v3". Sends nothing.
  GitHubForge(std::string_view host, std::string_view owner, std::string_view repo, std::string_view token);

  const std::string& base_url() const { return base_url_; }
  const std::string& owner() const { return owner_; }
  const std::string& repo() const { return repo_; }
  const Frame& frame() const { return frame_; }

  // Unsent requests with the three headers of the frame.
  http::Request gh_get(std::string url) const;
  http::Request gh_post(std::string url) const;
  http::Request gh_patch(std::string url) const;
  // A 2xx answer decoded as T; provider_api_error or the parse failure otherwise.
  template <class T>
  T gh_request(const http::Response& response) const {
    return frame_.read<T>(response);
  }

  std::vector<PullRequestInfo> list_pull_requests(PullRequestState state) const;
  PullRequestInfo get_pull_request(int64_t number) const;
  PullRequestDetail get_pull_request_detail(int64_t number) const;
  std::vector<PullRequestFile> list_pull_request_files(int64_t number) const;
  std::string get_authenticated_username() const;
  std::vector<CheckStatus> list_checks(const std::string& sha) const;
  std::string get_check_log(const std::string& check_id) const;

 private:
  // "{base}/repos/{owner}/{repo}", each one encoded segment.
  std::string repo_url() const;
  http::Request build(std::string method, std::string url) const;

  std::string base_url_;
  std::string owner_;
  std::string repo_;
  std::string token_;
  Frame frame_;
};

}  // namespace vornelith::forge
