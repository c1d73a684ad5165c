#pragma once
// `GitLabForge`: the GitLab REST v4 client of one project with one account token, sent as
// "PRIVATE-TOKEN" or, for an OAuth account, as "Authorization: Bearer". The project is one path
// segment: each "/"-separated part of "{owner}/{repo}" percent-encoded, joined by "%2F".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/frame.hpp"
#include "forge/types.hpp"

namespace vornelith::forge {

struct GitLabMRAuthor {
  std::string username;
  std::optional<std::string> avatar_url;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("username", &GitLabMRAuthor::username),
                           field("avatar_url", &GitLabMRAuthor::avatar_url));
  }
};
using GitLabMRReviewer = GitLabMRAuthor;
using GitLabNoteAuthor = GitLabMRAuthor;

struct GitLabMR {
  int64_t iid = 0;
  std::string web_url;
  std::string title;
  std::string state;
  std::optional<bool> draft;
  std::string source_branch;
  std::string target_branch;
  static constexpr auto fields() {
    using codec::field;
    using P = GitLabMR;
    return codec::field_list(field("iid", &P::iid), field("web_url", &P::web_url), field("title", &P::title),
                           field("state", &P::state), field("draft", &P::draft),
                           field("source_branch", &P::source_branch), field("target_branch", &P::target_branch));
  }
  PullRequestInfo into_info() &&;
};

struct GitLabDiffRefs {
  std::optional<std::string> base_sha;
  std::optional<std::string> head_sha;
  std::optional<std::string> start_sha;
  static constexpr auto fields() {
    using codec::field;
    using P = GitLabDiffRefs;
    return codec::field_list(field("base_sha", &P::base_sha), field("head_sha", &P::head_sha),
                           field("start_sha", &P::start_sha));
  }
};

struct GitLabMRDetail {
  int64_t iid = 0;
  std::string web_url;
  std::string title;
  std::optional<std::string> description;
  std::string state;
  std::optional<bool> draft;
  std::string source_branch;
  std::string target_branch;
  std::string sha;
  GitLabMRAuthor author;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::vector<GitLabMRReviewer>> reviewers;
  std::optional<std::string> changes_count;
  std::optional<bool> has_conflicts;
  std::optional<GitLabDiffRefs> diff_refs;
  static constexpr auto fields() {
    using codec::field;
    using P = GitLabMRDetail;
    return codec::field_list(field("iid", &P::iid), field("web_url", &P::web_url), field("title", &P::title),
                           field("description", &P::description), field("state", &P::state),
                           field("draft", &P::draft), field("source_branch", &P::source_branch),
                           field("target_branch", &P::target_branch), field("sha", &P::sha),
                           field("author", &P::author), field("labels", &P::labels),
                           field("reviewers", &P::reviewers), field("changes_count", &P::changes_count),
                           field("has_conflicts", &P::has_conflicts), field("diff_refs", &P::diff_refs));
  }
};

struct GitLabDiff {
  std::string old_path;
  std::string new_path;
  bool new_file = false;
  bool renamed_file = false;
  bool deleted_file = false;
  std::string diff;
  static constexpr auto fields() {
    using codec::field;
    using P = GitLabDiff;
    return codec::field_list(field("old_path", &P::old_path), field("new_path", &P::new_path),
                           field("new_file", &P::new_file), field("renamed_file", &P::renamed_file),
                           field("deleted_file", &P::deleted_file), field("diff", &P::diff));
  }
};

struct GitLabMRChanges {
  std::vector<GitLabDiff> changes;
  static constexpr auto fields() { return codec::field_list(codec::field("changes", &GitLabMRChanges::changes)); }
};

struct GitLabApprover {
  GitLabMRReviewer user;
  static constexpr auto fields() { return codec::field_list(codec::field("user", &GitLabApprover::user)); }
};

struct GitLabApproval {
  std::vector<GitLabApprover> approved_by;
  static constexpr auto fields() { return codec::field_list(codec::field("approved_by", &GitLabApproval::approved_by)); }
};

struct GitLabNotePosition {
  std::optional<std::string> new_path;
  std::optional<std::string> old_path;
  std::optional<int64_t> new_line;
  std::optional<int64_t> old_line;
  static constexpr auto fields() {
    using codec::field;
    using P = GitLabNotePosition;
    return codec::field_list(field("new_path", &P::new_path), field("old_path", &P::old_path),
                           field("new_line", &P::new_line), field("old_line", &P::old_line));
  }
};

struct GitLabNote {
  int64_t id = 0;
  GitLabNoteAuthor author;
  std::string body;
  std::string created_at;
  std::optional<std::string> updated_at;
  std::optional<bool> resolved;
  std::optional<std::string> type;
  std::optional<GitLabNotePosition> position;
  static constexpr auto fields() {
    using codec::field;
    using P = GitLabNote;
    return codec::field_list(field("id", &P::id), field("author", &P::author), field("body", &P::body),
                           field("created_at", &P::created_at), field("updated_at", &P::updated_at),
                           field("resolved", &P::resolved), field("type", &P::type), field("position", &P::position));
  }
};

struct GitLabDiscussion {
  std::string id;
  std::vector<GitLabNote> notes;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("id", &GitLabDiscussion::id), field("notes", &GitLabDiscussion::notes));
  }
};

struct GitLabPipeline {
  int64_t id = 0;
  std::string status;
  std::string web_url;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("id", &GitLabPipeline::id), field("status", &GitLabPipeline::status),
                           field("web_url", &GitLabPipeline::web_url));
  }
};

struct GitLabJob {
  int64_t id = 0;
  std::string name;
  std::string status;
  std::string web_url;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("id", &GitLabJob::id), field("name", &GitLabJob::name),
                           field("status", &GitLabJob::status), field("web_url", &GitLabJob::web_url));
  }
};

struct GitLabNamespace {
  std::string path;
  static constexpr auto fields() { return codec::field_list(codec::field("path", &GitLabNamespace::path)); }
};

struct GitLabProject {
  std::string path_with_namespace;
  std::string name;
  std::string http_url_to_repo;
  std::optional<std::string> description;
  std::optional<std::string> default_branch;
  std::string visibility;
  std::string last_activity_at;
  GitLabNamespace namespace_;
  static constexpr auto fields() {
    using codec::field;
    using P = GitLabProject;
    return codec::field_list(field("path_with_namespace", &P::path_with_namespace), field("name", &P::name),
                           field("http_url_to_repo", &P::http_url_to_repo), field("description", &P::description),
                           field("default_branch", &P::default_branch), field("visibility", &P::visibility),
                           field("last_activity_at", &P::last_activity_at), field("namespace", &P::namespace_));
  }
  // Private unless the visibility is exactly "public"; a missing default branch is "main".
  ForgeRepo into_forge_repo() &&;
};

struct GitLabNs {
  int64_t id = 0;
  std::string path;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("id", &GitLabNs::id), field("path", &GitLabNs::path));
  }
};

struct GitLabGroup {
  std::string path;
  std::string name;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("path", &GitLabGroup::path), field("name", &GitLabGroup::name));
  }
};

struct GitLabUser {
  std::string username;
  static constexpr auto fields() { return codec::field_list(codec::field("username", &GitLabUser::username)); }
};
// The signed-in user's name.
using GlUser = GitLabUser;

struct TokenInfo {
  std::vector<std::string> scopes;
  static constexpr auto fields() { return codec::field_list(codec::field("scopes", &TokenInfo::scopes)); }
};

// The token header: "PRIVATE-TOKEN: {token}", or "Authorization: Bearer {token}" for OAuth.
void gitlab_auth(http::Request& request, std::string_view token, bool is_oauth);
// A GitLab error body's "message" text; the "field message" pairs of a "message" object joined by
// "; "; else its "error" text; else the body.
std::string gitlab_friendly_error(std::string_view body);
// Added and deleted lines of a unified diff ("+++" and "---" lines count as neither).
std::pair<int64_t, int64_t> count_diff_lines(std::string_view diff);

// The answers mapped into the neutral records: the detail with the line counts of its changes and
// its reviewers approved or pending (absent side answers: 0 counts, every reviewer pending), the
// files with their status and line counts, the first 100 jobs in the shared status words.
PullRequestDetail gitlab_detail(GitLabMRDetail mr, const std::optional<GitLabMRChanges>& changes,
                                const std::optional<GitLabApproval>& approvals);
std::vector<PullRequestFile> gitlab_files(std::vector<GitLabDiff> diffs);
std::vector<CheckStatus> gitlab_checks(std::vector<GitLabJob> jobs);
ReviewComment gitlab_comment(GitLabNote note);
// The discussions opened by a diff note, in answer order; resolved only when every note is.
std::vector<ReviewThread> gitlab_threads(std::vector<GitLabDiscussion> discussions);

class GitLabForge {
 public:
  // Sends nothing; "." or ".." in the owner or repository fails only the requests.
  GitLabForge(std::string_view host, std::string_view owner, std::string_view repo, std::string_view token,
              bool is_oauth);

  const std::string& base_url() const { return base_url_; }
  const Frame& frame() const { return frame_; }
  // The project as one encoded segment ("group%2Fsub%2Fapp"); forge error for a dot segment.
  std::string project_path() const;

  http::Request gl_get(std::string url) const;
  http::Request gl_put(std::string url) const;
  http::Request gl_post(std::string url) const;
  template <class T>
  T gl_request(const http::Response& response) const {
    return frame_.read<T>(response);
  }

  std::vector<PullRequestInfo> list_pull_requests(PullRequestState state) const;
  PullRequestInfo get_pull_request(int64_t number) const;
  PullRequestDetail get_pull_request_detail(int64_t number) const;
  std::vector<PullRequestFile> list_pull_request_files(int64_t number) const;
  std::string get_authenticated_username() const;
  std::vector<CheckStatus> list_checks(const std::string& sha) const;
  std::string get_check_log(const std::string& check_id) const;

  std::vector<ReviewThread> list_review_threads(int64_t number) const;
  void resolve_thread(int64_t number, const std::string& thread_id) const;
  void unresolve_thread(int64_t number, const std::string& thread_id) const;
  // Reads the merge request's diff_refs first; without them nothing is posted.
  ReviewThread create_review_comment(int64_t number, const std::string& commit_sha,
                                     const CreateReviewComment& comment) const;
  ReviewComment reply_to_thread(int64_t number, const std::string& thread_id, const std::string& body) const;
  ReviewComment edit_comment(int64_t number, const std::string& thread_id, const std::string& comment_id,
                             const std::string& body) const;

  // A draft travels as the "Draft: " title prefix.
  PullRequestInfo create_pull_request(const CreatePullRequest& request) const;
  void approve_pull_request(int64_t number) const;
  // Posted as a note under the "**Changes Requested**" heading.
  void request_changes(int64_t number, const std::string& body) const;
  // The choices travel as query parameters; GitLab removes the branch itself.
  void merge_pull_request(int64_t number, std::optional<bool> squash, std::optional<bool> delete_branch) const;

 private:
  std::string discussion_url(int64_t number, const std::string& thread_id) const;
  std::string project_url() const;  // "{base}/projects/{project}"
  std::string mr_url() const;       // "{base}/projects/{project}/merge_requests"
  http::Request build(std::string method, std::string url) const;

  std::string base_url_;
  std::string project_;  // "{owner}/{repo}" as given
  std::string token_;
  bool is_oauth_;
  Frame frame_;
};

}  // namespace vornelith::forge
