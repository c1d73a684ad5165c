#pragma once
// `GitHubForge`: the GitHub REST v3 client of one repository with one account token. Every request
// carries exactly Authorization (Bearer), Accept and User-Agent, in that order; answers are
// checked and decoded through the frame. The answer records are decoded strictly by key (unknown
// keys ignored, a repeated one refused).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "forge/frame.hpp"
#include "forge/types.hpp"

namespace vornelith::forge {

// The repository a pull request's head lives in; none when its fork was deleted.
struct GitHubHeadRepo {
  std::string full_name;
  static constexpr auto fields() { return codec::field_list(codec::field("full_name", &GitHubHeadRepo::full_name)); }
};

struct GitHubBranch {
  std::string ref;
  std::optional<GitHubHeadRepo> repo;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("ref", &GitHubBranch::ref), field("repo", &GitHubBranch::repo));
  }
};

struct GitHubBranchDetail {
  std::string ref;
  std::string sha;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("ref", &GitHubBranchDetail::ref), field("sha", &GitHubBranchDetail::sha));
  }
};

struct GitHubUser {
  std::string login;
  std::optional<std::string> avatar_url;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("login", &GitHubUser::login), field("avatar_url", &GitHubUser::avatar_url));
  }
};
// The user of a review, a review comment and a requested reviewer: the same two keys.
using GitHubReviewerUser = GitHubUser;

struct GitHubLabel {
  std::string name;
  static constexpr auto fields() { return codec::field_list(codec::field("name", &GitHubLabel::name)); }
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
    return codec::field_list(field("number", &P::number), field("html_url", &P::html_url), field("title", &P::title),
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
    return codec::field_list(field("number", &P::number), field("html_url", &P::html_url), field("title", &P::title),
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
    return codec::field_list(field("user", &GitHubReview::user), field("state", &GitHubReview::state));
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
    return codec::field_list(field("id", &P::id), field("node_id", &P::node_id), field("user", &P::user),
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
    return codec::field_list(field("filename", &P::filename), field("status", &P::status),
                           field("additions", &P::additions), field("deletions", &P::deletions),
                           field("patch", &P::patch), field("previous_filename", &P::previous_filename));
  }
};

struct GitHubCheckOutput {
  std::optional<std::string> title;
  static constexpr auto fields() { return codec::field_list(codec::field("title", &GitHubCheckOutput::title)); }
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
    return codec::field_list(field("id", &P::id), field("name", &P::name), field("status", &P::status),
                           field("conclusion", &P::conclusion), field("html_url", &P::html_url),
                           field("output", &P::output));
  }
};

struct GitHubCheckRuns {
  std::vector<GitHubCheckRun> check_runs;
  static constexpr auto fields() { return codec::field_list(codec::field("check_runs", &GitHubCheckRuns::check_runs)); }
};

struct GitHubOwner {
  std::string login;
  static constexpr auto fields() { return codec::field_list(codec::field("login", &GitHubOwner::login)); }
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
    return codec::field_list(field("full_name", &P::full_name), field("name", &P::name),
                           field("clone_url", &P::clone_url), field("description", &P::description),
                           field("default_branch", &P::default_branch), field("private", &P::private_),
                           field("updated_at", &P::updated_at), field("owner", &P::owner));
  }
  // A missing default branch is "main".
  ForgeRepo into_forge_repo() &&;
};

struct GitHubOrg {
  std::string login;
  static constexpr auto fields() { return codec::field_list(codec::field("login", &GitHubOrg::login)); }
};

struct GitHubSearchResult {
  std::vector<GitHubRepo> items;
  static constexpr auto fields() { return codec::field_list(codec::field("items", &GitHubSearchResult::items)); }
};

// The signed-in user's name.
struct GhUser {
  std::string login;
  static constexpr auto fields() { return codec::field_list(codec::field("login", &GhUser::login)); }
};

// The messages of a GitHub error body's "errors" joined by "; ", else its "message", else the body.
std::string github_friendly_error(std::string_view body);

// The answers mapped into the neutral records: the detail with its reviewers (the last review of
// each user decides, a plain comment never hiding a verdict; logins in order of first appearance),
// the first 100 files and the first 100 check runs.
PullRequestDetail github_detail(GitHubPRDetail pr, std::vector<GitHubReview> reviews);
std::vector<PullRequestFile> github_files(std::vector<GitHubFile> files);
std::vector<CheckStatus> github_checks(GitHubCheckRuns runs);

// The GraphQL documents, byte for byte as GitHub is sent them.
extern const std::string_view kThreadStateQuery;
extern const std::string_view kCommentThreadQuery;
extern const std::string_view kResolveThreadMutation;
extern const std::string_view kUnresolveThreadMutation;

// A thread's resolved flag keyed by the node id of its first comment.
using ThreadResolution = std::unordered_map<std::string, bool>;
// The thread-state answer read into the map: nothing where the nodes are not an array, a node
// without a string first-comment id skipped, a later key replacing an earlier one.
ThreadResolution github_thread_resolution(const codec::Json& answer);
ReviewComment github_comment(GitHubReviewComment comment);
// The first 100 review comments as threads, one per root in answer order, each with its replies
// sorted by creation time; a reply whose root is not among them is dropped.
std::vector<ReviewThread> github_threads(std::vector<GitHubReviewComment> comments, const ThreadResolution& resolution);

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

  // The public GraphQL endpoint for the public API, else the base without "/api/v3" followed by
  // "/api/graphql".
  const std::string& graphql_url() const { return graphql_url_; }
  std::vector<ReviewThread> list_review_threads(int64_t number) const;
  // The thread resolution map of the first 100 threads; "GitHub GraphQL request failed: {}" when
  // nothing answers.
  ThreadResolution fetch_thread_resolution_state(int64_t number) const;
  // Resolves or reopens the thread of the review comment `node_id` (a listed thread's id).
  void graphql_resolve_thread(const std::string& node_id, bool resolve) const;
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
  // Deletes the head branch afterwards only when asked and the head lives in this repository;
  // that read and deletion never fail the merge.
  void merge_pull_request(int64_t number, std::optional<bool> squash, std::optional<bool> delete_branch) const;

 private:
  // "{base}/repos/{owner}/{repo}", each one encoded segment.
  std::string repo_url() const;
  http::Request build(std::string method, std::string url) const;
  http::Request graphql_request(const codec::Json& body) const;
  std::vector<GitHubReviewComment> first_comment_page(int64_t number) const;
  void delete_head_branch(int64_t number) const;

  std::string base_url_;
  std::string graphql_url_;
  std::string owner_;
  std::string repo_;
  std::string token_;
  Frame frame_;
};

}  // namespace vornelith::forge
