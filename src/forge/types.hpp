#pragma once
// The forge-neutral records: what every GitHub, GitLab and Bitbucket answer is mapped into, and
// what the interface, the web remote and the tool server receive as JSON. Keys, their order and
// the word values are part of that contract; an empty optional is written as null (only a
// comment's `body_html` is left out when absent). Only `CreateReviewComment` is ever read.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::forge {

// The order matches ForgeClient's alternatives.
enum class ForgeType { GitHub, GitLab, Bitbucket };

// "github", "gitlab", "bitbucket": display, JSON and parsing.
std::string_view forge_type_name(ForgeType type);
// "GitHub", "GitLab", "Bitbucket": log lines and provider texts.
std::string_view forge_type_label(ForgeType type);
// The whole text lower-cased (Unicode), then one of the three names exactly; otherwise
// std::invalid_argument "Unknown Git provider: {text}" naming the text as given.
ForgeType parse_forge_type(std::string_view text);

// The state filter of a listing.
enum class PullRequestState { Open, Closed, All };
std::string_view pull_request_state_name(PullRequestState state);  // "open", "closed", "all"

enum class ThreadStatus { Open, ReadyForReview, Completed };

}  // namespace vornelith::forge

namespace vornelith::codec {
template <>
inline constexpr std::array<std::pair<forge::ForgeType, std::string_view>, 3> kEnumNames<forge::ForgeType>{
    {{forge::ForgeType::GitHub, "github"}, {forge::ForgeType::GitLab, "gitlab"}, {forge::ForgeType::Bitbucket, "bitbucket"}}};
template <>
inline constexpr std::array<std::pair<forge::PullRequestState, std::string_view>, 3>
    kEnumNames<forge::PullRequestState>{{{forge::PullRequestState::Open, "open"},
                                         {forge::PullRequestState::Closed, "closed"},
                                         {forge::PullRequestState::All, "all"}}};
template <>
inline constexpr std::array<std::pair<forge::ThreadStatus, std::string_view>, 3> kEnumNames<forge::ThreadStatus>{
    {{forge::ThreadStatus::Open, "open"},
     {forge::ThreadStatus::ReadyForReview, "ready_for_review"},
     {forge::ThreadStatus::Completed, "completed"}}};
}  // namespace vornelith::codec

namespace vornelith::forge {

// The forge a git remote points to.
struct ForgeInfo {
  ForgeType forge_type = ForgeType::GitHub;
  std::string hostname;  // as written in the remote (an http(s) port included)
  std::string owner;     // first path segment
  std::string repo;      // the rest of the path (GitLab subgroups included)
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("forge_type", &ForgeInfo::forge_type), field("hostname", &ForgeInfo::hostname),
                           field("owner", &ForgeInfo::owner), field("repo", &ForgeInfo::repo));
  }
  bool operator==(const ForgeInfo&) const = default;
};

struct PullRequestInfo {
  int64_t number = 0;
  std::string url;
  std::string title;
  std::string state;  // the provider's word (GitHub "open"/"closed", GitLab its own, Bitbucket lowered)
  bool draft = false;
  std::string head_branch;
  std::string base_branch;
  static constexpr auto fields() {
    using codec::field;
    using P = PullRequestInfo;
    return codec::field_list(field("number", &P::number), field("url", &P::url), field("title", &P::title),
                           field("state", &P::state), field("draft", &P::draft),
                           field("head_branch", &P::head_branch), field("base_branch", &P::base_branch));
  }
};

struct PullRequestReviewer {
  std::string username;
  std::string state;  // "approved", "changes_requested", "pending"; on GitHub also "commented", ...
  std::optional<std::string> avatar_url;
  static constexpr auto fields() {
    using codec::field;
    using P = PullRequestReviewer;
    return codec::field_list(field("username", &P::username), field("state", &P::state),
                           field("avatar_url", &P::avatar_url));
  }
};

struct PullRequestDetail {
  int64_t number = 0;
  std::string url;
  std::string title;
  std::optional<std::string> description;
  std::string state;
  bool draft = false;
  std::string head_branch;
  std::string base_branch;
  std::string head_sha;
  std::string author;
  std::optional<std::string> author_avatar_url;
  int64_t additions = 0;
  int64_t deletions = 0;
  int64_t changed_files = 0;
  std::optional<bool> mergeable;  // null when the provider does not say
  std::vector<std::string> labels;
  std::vector<PullRequestReviewer> reviewers;
  static constexpr auto fields() {
    using codec::field;
    using P = PullRequestDetail;
    return codec::field_list(
        field("number", &P::number), field("url", &P::url), field("title", &P::title),
        field("description", &P::description), field("state", &P::state), field("draft", &P::draft),
        field("head_branch", &P::head_branch), field("base_branch", &P::base_branch), field("head_sha", &P::head_sha),
        field("author", &P::author), field("author_avatar_url", &P::author_avatar_url),
        field("additions", &P::additions), field("deletions", &P::deletions),
        field("changed_files", &P::changed_files), field("mergeable", &P::mergeable), field("labels", &P::labels),
        field("reviewers", &P::reviewers));
  }
};

struct PullRequestFile {
  std::string path;
  std::string status;
  int64_t additions = 0;
  int64_t deletions = 0;
  std::optional<std::string> patch;
  std::optional<std::string> previous_path;
  static constexpr auto fields() {
    using codec::field;
    using P = PullRequestFile;
    return codec::field_list(field("path", &P::path), field("status", &P::status), field("additions", &P::additions),
                           field("deletions", &P::deletions), field("patch", &P::patch),
                           field("previous_path", &P::previous_path));
  }
};

struct CheckStatus {
  std::optional<std::string> id;  // the key for get_check_log; none on Bitbucket
  std::string name;
  std::string status;  // "success", "failure", "pending", "neutral", "error" (GitHub: also its own conclusions)
  std::optional<std::string> url;
  std::optional<std::string> description;
  static constexpr auto fields() {
    using codec::field;
    using P = CheckStatus;
    return codec::field_list(field("id", &P::id), field("name", &P::name), field("status", &P::status),
                           field("url", &P::url), field("description", &P::description));
  }
};

struct ReviewComment {
  std::string id;
  std::string author;
  std::optional<std::string> author_avatar_url;
  std::string body;
  std::optional<std::string> body_html;  // left out when absent
  std::string created_at;
  std::optional<std::string> updated_at;
  static constexpr auto fields() {
    using codec::field;
    using P = ReviewComment;
    return codec::field_list(field("id", &P::id), field("author", &P::author),
                           field("author_avatar_url", &P::author_avatar_url), field("body", &P::body),
                           field("body_html", &P::body_html, codec::kSkipNone), field("created_at", &P::created_at),
                           field("updated_at", &P::updated_at));
  }
};

struct ReviewThread {
  std::string id;
  bool resolved = false;
  std::optional<std::string> path;
  std::optional<int64_t> line;
  std::optional<int64_t> original_line;
  std::optional<std::string> side;
  std::optional<std::string> diff_hunk;
  bool outdated = false;
  std::vector<ReviewComment> comments;
  std::optional<ThreadStatus> derived_status;
  static constexpr auto fields() {
    using codec::field;
    using P = ReviewThread;
    return codec::field_list(field("id", &P::id), field("resolved", &P::resolved), field("path", &P::path),
                           field("line", &P::line), field("original_line", &P::original_line),
                           field("side", &P::side), field("diff_hunk", &P::diff_hunk),
                           field("outdated", &P::outdated), field("comments", &P::comments),
                           field("derived_status", &P::derived_status));
  }
};

struct ForgeRepo {
  std::string full_name;
  std::string owner;
  std::string name;
  std::string clone_url;
  std::optional<std::string> description;
  std::string default_branch;
  bool private_ = false;
  std::string updated_at;
  static constexpr auto fields() {
    using codec::field;
    using P = ForgeRepo;
    return codec::field_list(field("full_name", &P::full_name), field("owner", &P::owner), field("name", &P::name),
                           field("clone_url", &P::clone_url), field("description", &P::description),
                           field("default_branch", &P::default_branch), field("private", &P::private_),
                           field("updated_at", &P::updated_at));
  }
};

struct ForgeWorkspace {
  std::string slug;
  std::string name;
  bool is_personal = false;
  static constexpr auto fields() {
    using codec::field;
    using P = ForgeWorkspace;
    return codec::field_list(field("slug", &P::slug), field("name", &P::name), field("is_personal", &P::is_personal));
  }
};

struct ForgeProject {
  std::string key;
  std::string name;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("key", &ForgeProject::key), field("name", &ForgeProject::name));
  }
};

struct ForgeTokenCapabilities {
  std::optional<bool> can_create_repos;  // null when it cannot be told
  std::vector<std::string> scopes;
  static constexpr auto fields() {
    using codec::field;
    using P = ForgeTokenCapabilities;
    return codec::field_list(field("can_create_repos", &P::can_create_repos), field("scopes", &P::scopes));
  }
};

// Read from the commands' and the tools' JSON; other keys are ignored.
struct CreateReviewComment {
  std::string path;
  int64_t line = 0;
  std::optional<std::string> side;  // "LEFT" or "RIGHT"
  std::string body;
  bool is_issue = true;  // absent: true; null refused
  std::optional<std::string> old_path;
  static constexpr auto fields() {
    using codec::field;
    using P = CreateReviewComment;
    return codec::field_list(field("path", &P::path), field("line", &P::line), field("side", &P::side),
                           field("body", &P::body), field("is_issue", &P::is_issue, codec::kDefault),
                           field("old_path", &P::old_path));
  }
};

struct CreatePullRequest {
  std::string title;
  std::string body;
  std::string head;
  std::string base;
  bool draft = false;
  static constexpr auto fields() {
    using codec::field;
    using P = CreatePullRequest;
    return codec::field_list(field("title", &P::title), field("body", &P::body), field("head", &P::head),
                           field("base", &P::base), field("draft", &P::draft));
  }
};

struct CreateRepository {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> organization;
  std::optional<std::string> project_key;
  bool private_ = false;
  bool is_personal = false;
  static constexpr auto fields() {
    using codec::field;
    using P = CreateRepository;
    return codec::field_list(field("name", &P::name), field("description", &P::description),
                           field("organization", &P::organization), field("project_key", &P::project_key),
                           field("private", &P::private_), field("is_personal", &P::is_personal));
  }
};

}  // namespace vornelith::forge
