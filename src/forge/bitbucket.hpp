#pragma once
// `BitbucketForge`: the Bitbucket Cloud REST 2.0 client of one repository. Authorization is Basic
// (user name and token) or, without a user name or for an OAuth account, Bearer. Paginated
// listings follow "next" links only on the API origin and stop at a repeated link or after 1,000
// pages. Only this client logs, as "vornelith::forge::bitbucket", never the credentials.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "forge/frame.hpp"
#include "forge/types.hpp"

namespace vornelith::forge {

struct BitbucketBranch {
  std::string name;
  static constexpr auto fields() { return codec::field_list(codec::field("name", &BitbucketBranch::name)); }
};
struct BitbucketRefCommit {
  std::string hash;
  static constexpr auto fields() { return codec::field_list(codec::field("hash", &BitbucketRefCommit::hash)); }
};
struct BitbucketRef {
  BitbucketBranch branch;
  std::optional<BitbucketRefCommit> commit;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("branch", &BitbucketRef::branch), field("commit", &BitbucketRef::commit));
  }
};
struct BitbucketMergeCommit {
  std::optional<std::string> hash;
  static constexpr auto fields() { return codec::field_list(codec::field("hash", &BitbucketMergeCommit::hash)); }
};
struct BitbucketLink {
  std::string href;
  static constexpr auto fields() { return codec::field_list(codec::field("href", &BitbucketLink::href)); }
};
struct BitbucketLinks {
  BitbucketLink html;
  static constexpr auto fields() { return codec::field_list(codec::field("html", &BitbucketLinks::html)); }
};
struct BitbucketAvatarLinks {
  std::optional<BitbucketLink> avatar;
  static constexpr auto fields() { return codec::field_list(codec::field("avatar", &BitbucketAvatarLinks::avatar)); }
};

struct BitbucketAuthor {
  std::string display_name;
  std::optional<std::string> nickname;
  std::optional<std::string> username;
  std::optional<BitbucketAvatarLinks> links;
  static constexpr auto fields() {
    using codec::field;
    using P = BitbucketAuthor;
    return codec::field_list(field("display_name", &P::display_name), field("nickname", &P::nickname),
                           field("username", &P::username), field("links", &P::links));
  }
  // The nickname, else the user name, else the display name.
  const std::string& name() const { return nickname ? *nickname : username ? *username : display_name; }
  std::optional<std::string> avatar() const { return links && links->avatar ? std::optional(links->avatar->href) : std::nullopt; }
};
using BitbucketReviewer = BitbucketAuthor;

struct BitbucketParticipant {
  BitbucketAuthor user;
  std::string role;
  bool approved = false;
  std::optional<std::string> state;
  static constexpr auto fields() {
    using codec::field;
    using P = BitbucketParticipant;
    return codec::field_list(field("user", &P::user), field("role", &P::role), field("approved", &P::approved),
                           field("state", &P::state));
  }
};

struct BitbucketPR {
  int64_t id = 0;
  std::string title;
  std::string state;
  BitbucketRef source;
  BitbucketRef destination;
  BitbucketLinks links;
  static constexpr auto fields() {
    using codec::field;
    using P = BitbucketPR;
    return codec::field_list(field("id", &P::id), field("title", &P::title), field("state", &P::state),
                           field("source", &P::source), field("destination", &P::destination),
                           field("links", &P::links));
  }
  // Bitbucket's states lowered to "open", "merged", "closed"; never a draft.
  PullRequestInfo into_info() &&;
};

struct BitbucketPRList {
  std::vector<BitbucketPR> values;
  static constexpr auto fields() { return codec::field_list(codec::field("values", &BitbucketPRList::values)); }
};

struct BitbucketPRDetail {
  int64_t id = 0;
  std::string title;
  std::optional<std::string> description;
  std::string state;
  BitbucketRef source;
  BitbucketRef destination;
  BitbucketLinks links;
  BitbucketAuthor author;
  std::optional<BitbucketMergeCommit> merge_commit;
  std::optional<std::vector<BitbucketReviewer>> reviewers;
  std::optional<std::vector<BitbucketParticipant>> participants;
  static constexpr auto fields() {
    using codec::field;
    using P = BitbucketPRDetail;
    return codec::field_list(field("id", &P::id), field("title", &P::title), field("description", &P::description),
                           field("state", &P::state), field("source", &P::source),
                           field("destination", &P::destination), field("links", &P::links),
                           field("author", &P::author), field("merge_commit", &P::merge_commit),
                           field("reviewers", &P::reviewers), field("participants", &P::participants));
  }
};

struct BitbucketCommentUser {
  std::optional<std::string> display_name;
  std::optional<std::string> nickname;
  std::optional<std::string> username;
  std::optional<BitbucketAvatarLinks> links;
  static constexpr auto fields() {
    using codec::field;
    using P = BitbucketCommentUser;
    return codec::field_list(field("display_name", &P::display_name), field("nickname", &P::nickname),
                           field("username", &P::username), field("links", &P::links));
  }
};
struct BitbucketCommentContent {
  std::optional<std::string> raw;
  std::optional<std::string> html;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("raw", &BitbucketCommentContent::raw), field("html", &BitbucketCommentContent::html));
  }
};
struct BitbucketCommentParent {
  int64_t id = 0;
  static constexpr auto fields() { return codec::field_list(codec::field("id", &BitbucketCommentParent::id)); }
};
struct BitbucketInlinePosition {
  std::optional<std::string> path;
  std::optional<int64_t> from;
  std::optional<int64_t> to;
  static constexpr auto fields() {
    using codec::field;
    using P = BitbucketInlinePosition;
    return codec::field_list(field("path", &P::path), field("from", &P::from), field("to", &P::to));
  }
};
struct BitbucketComment {
  int64_t id = 0;
  std::optional<BitbucketCommentUser> user;
  BitbucketCommentContent content;
  std::optional<BitbucketInlinePosition> inline_;
  std::optional<BitbucketCommentParent> parent;
  std::optional<bool> resolved;
  std::string created_on;
  std::optional<std::string> updated_on;
  static constexpr auto fields() {
    using codec::field;
    using P = BitbucketComment;
    return codec::field_list(field("id", &P::id), field("user", &P::user), field("content", &P::content),
                           field("inline", &P::inline_), field("parent", &P::parent), field("resolved", &P::resolved),
                           field("created_on", &P::created_on), field("updated_on", &P::updated_on));
  }
};

struct BitbucketStatus {
  std::string state;
  std::string name;
  std::optional<std::string> url;
  std::optional<std::string> description;
  static constexpr auto fields() {
    using codec::field;
    using P = BitbucketStatus;
    return codec::field_list(field("state", &P::state), field("name", &P::name), field("url", &P::url),
                           field("description", &P::description));
  }
};

struct BitbucketDiffFile {
  std::string path;
  static constexpr auto fields() { return codec::field_list(codec::field("path", &BitbucketDiffFile::path)); }
};
struct BitbucketDiffStatEntry {
  std::string status;
  std::optional<int64_t> lines_added;
  std::optional<int64_t> lines_removed;
  std::optional<BitbucketDiffFile> old;
  std::optional<BitbucketDiffFile> new_;
  static constexpr auto fields() {
    using codec::field;
    using P = BitbucketDiffStatEntry;
    return codec::field_list(field("status", &P::status), field("lines_added", &P::lines_added),
                           field("lines_removed", &P::lines_removed), field("old", &P::old), field("new", &P::new_));
  }
};

template <class T>
struct BitbucketPage {
  std::vector<T> values;
  std::optional<std::string> next;  // the absolute address of the next page
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("values", &BitbucketPage::values), field("next", &BitbucketPage::next));
  }
};

struct BitbucketCloneLink {
  std::string name;
  std::string href;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("name", &BitbucketCloneLink::name), field("href", &BitbucketCloneLink::href));
  }
};
struct BitbucketRepoLinks {
  BitbucketLink html;
  std::vector<BitbucketCloneLink> clone;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("html", &BitbucketRepoLinks::html), field("clone", &BitbucketRepoLinks::clone));
  }
};
struct BitbucketMainBranch {
  std::string name;
  static constexpr auto fields() { return codec::field_list(codec::field("name", &BitbucketMainBranch::name)); }
};
struct BitbucketOwner {
  std::optional<std::string> username;
  std::optional<std::string> nickname;
  std::string display_name;
  static constexpr auto fields() {
    using codec::field;
    using P = BitbucketOwner;
    return codec::field_list(field("username", &P::username), field("nickname", &P::nickname),
                           field("display_name", &P::display_name));
  }
};
struct BitbucketRepoWorkspace {
  std::optional<std::string> slug;
  static constexpr auto fields() { return codec::field_list(codec::field("slug", &BitbucketRepoWorkspace::slug)); }
};
struct BitbucketRepoItem {
  std::string full_name;
  std::string name;
  std::optional<std::string> description;
  bool is_private = false;
  std::string updated_on;
  std::optional<BitbucketMainBranch> mainbranch;
  BitbucketRepoLinks links;
  std::optional<BitbucketOwner> owner;
  std::optional<BitbucketRepoWorkspace> workspace;
  static constexpr auto fields() {
    using codec::field;
    using P = BitbucketRepoItem;
    return codec::field_list(field("full_name", &P::full_name), field("name", &P::name),
                           field("description", &P::description), field("is_private", &P::is_private),
                           field("updated_on", &P::updated_on), field("mainbranch", &P::mainbranch),
                           field("links", &P::links), field("owner", &P::owner), field("workspace", &P::workspace));
  }
  ForgeRepo into_forge_repo() &&;
};

struct BitbucketWorkspaceSummary {
  std::string slug;
  std::optional<std::string> name;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("slug", &BitbucketWorkspaceSummary::slug),
                           field("name", &BitbucketWorkspaceSummary::name));
  }
};
struct BitbucketWorkspaceAccess {
  BitbucketWorkspaceSummary workspace;
  static constexpr auto fields() {
    return codec::field_list(codec::field("workspace", &BitbucketWorkspaceAccess::workspace));
  }
};
struct BitbucketWorkspaceDetail {
  std::optional<std::string> name;
  static constexpr auto fields() { return codec::field_list(codec::field("name", &BitbucketWorkspaceDetail::name)); }
};
struct BitbucketUser {
  std::string username;
  static constexpr auto fields() { return codec::field_list(codec::field("username", &BitbucketUser::username)); }
};
// The signed-in user's name.
struct BbUser {
  std::optional<std::string> username;
  std::optional<std::string> nickname;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("username", &BbUser::username), field("nickname", &BbUser::nickname));
  }
};
struct ProjectItem {
  std::string key;
  std::string name;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("key", &ProjectItem::key), field("name", &ProjectItem::name));
  }
};
struct ProjectList {
  std::vector<ProjectItem> values;
  static constexpr auto fields() { return codec::field_list(codec::field("values", &ProjectList::values)); }
};

namespace bitbucket {

// The API base: the Bitbucket API origin followed by "/2.0".
std::string api_base();
// "Basic " + base64("{username}:{token}"), or "Bearer {token}" without a user name.
std::string bitbucket_auth_header(std::string_view username, std::string_view token);
// The "message" text of a body's "error" object; else the body.
std::string bitbucket_friendly_error(std::string_view body);
// "{base}/repositories/{workspace}?sort=-updated_on&pagelen=50&page={page}" and, for a search
// text, "&q=name~\"{search}\"" (workspace and search percent-encoded).
std::string bitbucket_workspace_repos_url(std::string_view workspace, uint32_t page,
                                          const std::optional<std::string>& search);

// One page, sent once: "Bitbucket API request failed: {}", provider_api_error (nothing logged)
// or "Failed to parse Bitbucket response: {}".
template <class T>
BitbucketPage<T> bitbucket_fetch_page(const Frame& frame, const std::string& url, const std::string& auth_header) {
  http::Request request;
  request.url = url;
  request.headers = {{"Authorization", auth_header}};
  return frame.fetch<BitbucketPage<T>>(request);
}

// Whether a page link may be followed: the same scheme, host and port as the API origin, and no
// user information.
bool is_api_origin(std::string_view url);
inline constexpr size_t kMaxPages = 1000;
// Forge errors of the page walk.
[[noreturn]] void refuse_page_link(const Frame& frame, std::string_view why, std::string_view url);

// The values of every page in page order, following "next" on the API origin only; a link
// already fetched or a 1,001st page fails with a forge error. Any failure drops what was gathered.
template <class T>
std::vector<T> bitbucket_fetch_paginated(const Frame& frame, const std::string& first_url,
                                         const std::string& auth_header) {
  std::vector<T> out;
  std::unordered_set<std::string> fetched;
  std::optional<std::string> next = first_url;
  while (next) {
    if (fetched.size() >= kMaxPages) refuse_page_link(frame, "is past the page limit of 1000", *next);
    if (fetched.count(*next)) refuse_page_link(frame, "repeats a page already fetched", *next);
    if (!fetched.empty() && !is_api_origin(*next)) refuse_page_link(frame, "leaves the API origin", *next);
    auto page = bitbucket_fetch_page<T>(frame, *next, auth_header);
    fetched.insert(std::move(*next));
    for (auto& v : page.values) out.push_back(std::move(v));
    next = std::move(page.next);
  }
  return out;
}

}  // namespace bitbucket

// The answers mapped into the neutral records: the detail (reviewers first in Bitbucket's order,
// then the other participants, never the author; counts over the statistics, 0 without them),
// the files of the statistics with their sections of the diff, the statuses in the shared words.
PullRequestDetail bitbucket_detail(BitbucketPRDetail pr, const std::optional<std::vector<BitbucketDiffStatEntry>>& stats);
std::vector<PullRequestFile> bitbucket_files(std::vector<BitbucketDiffStatEntry> stats, std::string_view diff);
std::vector<CheckStatus> bitbucket_checks(std::vector<BitbucketStatus> statuses);
ReviewComment bitbucket_comment(BitbucketComment comment);
// One thread per top-level comment in fetch order, with every reply below it however deep; a
// reply whose chain of parents reaches no fetched root, or runs in a circle, is dropped.
std::vector<ReviewThread> bitbucket_threads(std::vector<BitbucketComment> comments);
// A thread or comment id as Bitbucket numbers it: an optional sign, at least one digit, nothing
// else, within 64 bits; otherwise forge `error` ("Invalid thread ID", "Invalid comment ID").
int64_t parse_bitbucket_id(std::string_view text, std::string_view error);

class BitbucketForge {
 public:
  // `host` is not used (the API host is fixed). An OAuth account keeps no user name, so it is
  // sent as Bearer. Sends nothing.
  BitbucketForge(std::string_view host, std::string_view workspace, std::string_view repo_slug,
                 std::string_view username, std::string_view token, bool is_oauth);

  const std::string& workspace() const { return workspace_; }
  const std::string& repo_slug() const { return repo_slug_; }
  const std::string& username() const { return username_; }
  const Frame& frame() const { return frame_; }
  const std::string& auth_header() const { return auth_header_; }

  http::Request bb_post(std::string url) const;
  // A 2xx answer decoded as T; otherwise the error is logged ("Bitbucket API error: status={},
  // body={}") and provider_api_error thrown.
  template <class T>
  T bb_request(const http::Response& response) const {
    if (!response.ok()) throw logged_api_error(response);
    return frame_.decode<T>(response.body);
  }

  // (path, patch) of each file of a unified diff, in the diff's order.
  static std::vector<std::pair<std::string, std::string>> split_diff_by_file(std::string_view diff);

  std::vector<PullRequestInfo> list_pull_requests(PullRequestState state) const;
  PullRequestInfo get_pull_request(int64_t number) const;
  PullRequestDetail get_pull_request_detail(int64_t number) const;
  std::vector<PullRequestFile> list_pull_request_files(int64_t number) const;
  std::string get_authenticated_username() const;
  std::vector<CheckStatus> list_checks(const std::string& sha) const;
  std::string get_check_log(const std::string& check_id) const;

  // Every page of the pull request's comments.
  std::vector<ReviewThread> list_review_threads(int64_t number) const;
  void resolve_thread(int64_t number, const std::string& thread_id) const;
  void unresolve_thread(int64_t number, const std::string& thread_id) const;
  ReviewThread create_review_comment(int64_t number, const std::string& commit_sha,
                                     const CreateReviewComment& comment) const;
  ReviewComment reply_to_thread(int64_t number, const std::string& thread_id, const std::string& body) const;
  ReviewComment edit_comment(int64_t number, const std::string& thread_id, const std::string& comment_id,
                             const std::string& body) const;

  // Bitbucket keeps no draft: the result never is one.
  PullRequestInfo create_pull_request(const CreatePullRequest& request) const;
  void approve_pull_request(int64_t number) const;
  // Posted as a comment under the "**Changes Requested**" heading.
  void request_changes(int64_t number, const std::string& body) const;
  void merge_pull_request(int64_t number, std::optional<bool> squash, std::optional<bool> delete_branch) const;

 private:
  std::string pull_url(int64_t number) const { return pulls_url() + "/" + std::to_string(number); }
  http::Request with_method(std::string method, std::string url) const;
  // "{base}/repositories/{workspace}/{slug}", each one encoded segment.
  std::string repo_url() const;
  std::string pulls_url() const { return repo_url() + "/pullrequests"; }
  http::Request get(std::string url) const;
  Error logged_api_error(const http::Response& response) const;

  std::string workspace_;
  std::string repo_slug_;
  std::string username_;
  std::string token_;
  std::string auth_header_;
  Frame frame_;
};

}  // namespace vornelith::forge
