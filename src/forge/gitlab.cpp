/*
 * Talks to GitLab's REST v4 API for one project and turns the answers into the forge-neutral
 * records. A call goes from a public method through the URL builders and `build`, which adds the
 * token header, then to `frame_`, which sends the request and decodes the JSON into the wire
 * structs. Free functions such as `gitlab_detail`, `gitlab_files` and `gitlab_threads` then map
 * those structs without any network access. The mappers take their input by value and move strings
 * out of it, so within them a field has to be read before it is moved. The client's methods are
 * const and keep no state between calls.
 */
#include "forge/gitlab.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "forge/texts.hpp"
#include "issues/endpoints.hpp"
#include "issues/transport.hpp"

namespace vornelith::forge {

// Callable only on an rvalue because it moves the strings out and leaves the source hollow. The
// values are positional, so their order has to match the fields of `PullRequestInfo`. An absent
// `draft` counts as false.
PullRequestInfo GitLabMR::into_info() && {
  return {iid, std::move(web_url), std::move(title), std::move(state), draft.value_or(false),
          std::move(source_branch), std::move(target_branch)};
}

ForgeRepo GitLabProject::into_forge_repo() && {
  ForgeRepo r;
  r.full_name = std::move(path_with_namespace);
  r.owner = std::move(namespace_.path);
  r.name = std::move(name);
  r.clone_url = std::move(http_url_to_repo);
  r.description = std::move(description);
  r.default_branch = default_branch ? std::move(*default_branch) : "main";
  r.private_ = visibility != "public";
  r.updated_at = std::move(last_activity_at);
  return r;
}

// Appends the header instead of replacing one, so a second call on the same request would send it
// twice. `build` calls it once for each request.
void gitlab_auth(http::Request& request, std::string_view token, bool is_oauth) {
  if (is_oauth) request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  else request.headers.emplace_back("PRIVATE-TOKEN", std::string(token));
}

std::string gitlab_friendly_error(std::string_view body) {
  // With exceptions switched off, a body that is not JSON gives a discarded value, and the raw
  // text is returned below.
  codec::Json value = codec::Json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::string(body);
  if (auto m = value.find("message"); m != value.end()) {
    if (m->is_string()) return m->get<std::string>();
    if (m->is_object()) {
      std::string joined;
      // Flattens validation errors: {"title": ["is too short", "is invalid"]} becomes "title is
      // too short; title is invalid". Values that are not arrays and elements that are not strings
      // are passed over.
      for (auto it = m->begin(); it != m->end(); ++it) {
        if (!it.value().is_array()) continue;
        for (const auto& element : it.value()) {
          if (!element.is_string()) continue;
          if (!joined.empty()) joined += "; ";
          joined += it.key() + " " + element.get<std::string>();
        }
      }
      // If nothing was collected, control falls through to "error" and then to the whole body, so
      // the caller does not get an empty text from an empty "message" object.
      if (!joined.empty()) return joined;
    }
  }
  if (auto e = value.find("error"); e != value.end() && e->is_string()) return e->get<std::string>();
  return std::string(body);
}

// Walks the text line by line without copying it. For "@@ -1 +1,2 @@\n-a\n+b\n+c\n" the result is
// {2, 1}: the hunk header starts with "@" and matches neither test. An empty diff gives {0, 0}.
std::pair<int64_t, int64_t> count_diff_lines(std::string_view diff) {
  int64_t added = 0, deleted = 0;
  size_t start = 0;
  while (start < diff.size()) {
    size_t end = diff.find('\n', start);
    std::string_view line = diff.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('+') && !line.starts_with("+++")) ++added;
    else if (line.starts_with('-') && !line.starts_with("---")) ++deleted;
    // Needed after the last line when it has no newline: `npos + 1` wraps to 0, so without this
    // break the scan would start again from the top and never end.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {added, deleted};
}

GitLabForge::GitLabForge(std::string_view host, std::string_view owner, std::string_view repo, std::string_view token,
                         bool is_oauth)
    : base_url_(issues::https_base(host, "/api/v4")),
      project_(std::string(owner) + "/" + std::string(repo)),
      token_(token),
      is_oauth_(is_oauth),
      frame_("GitLab", {std::string(token)}, host) {}

// Encodes the parts one at a time because an owner may itself hold slashes: owner "group/sub" with
// repository "app" passes through the loop three times. A path without a slash still gets one
// pass, as the exit test comes after the encoding.
std::string GitLabForge::project_path() const {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = project_.find('/', start);
    std::string_view part = std::string_view(project_).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    out += segment(part, "project path");
    if (slash == std::string::npos) break;
    out += "%2F";
    start = slash + 1;
  }
  return out;
}

std::string GitLabForge::project_url() const { return base_url_ + "/projects/" + project_path(); }
std::string GitLabForge::mr_url() const { return project_url() + "/merge_requests"; }

// The single place where this class creates a request. `gl_get`, `gl_put` and `gl_post` all come
// through here, which is how each call gets its token header.
http::Request GitLabForge::build(std::string method, std::string url) const {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  gitlab_auth(request, token_, is_oauth_);
  return request;
}

http::Request GitLabForge::gl_get(std::string url) const { return build("GET", std::move(url)); }
http::Request GitLabForge::gl_put(std::string url) const { return build("PUT", std::move(url)); }
http::Request GitLabForge::gl_post(std::string url) const { return build("POST", std::move(url)); }

std::vector<PullRequestInfo> GitLabForge::list_pull_requests(PullRequestState state) const {
  // A state other than Open or Closed falls to "all", so a value added to the enum later would
  // list everything until it is handled here.
  const char* word = state == PullRequestState::Open ? "opened" : state == PullRequestState::Closed ? "closed" : "all";
  auto mrs = frame_.fetch<std::vector<GitLabMR>>(
      gl_get(mr_url() + "?state=" + word + "&per_page=100&order_by=updated_at&sort=desc"));
  // Holds the result to 100 even if the server ignores `per_page`. One page is requested, sorted
  // by latest update, so older entries beyond it are not returned.
  if (mrs.size() > 100) mrs.resize(100);
  std::vector<PullRequestInfo> out;
  out.reserve(mrs.size());
  for (auto& mr : mrs) out.push_back(std::move(mr).into_info());
  return out;
}

PullRequestInfo GitLabForge::get_pull_request(int64_t number) const {
  return gl_request<GitLabMR>(frame_.send(gl_get(mr_url() + "/" + std::to_string(number)))).into_info();
}

// Combines three answers into one record. Two changed files with counts {2, 1} and {0, 3} give 2
// additions, 4 deletions and 2 changed files.
PullRequestDetail gitlab_detail(GitLabMRDetail mr, const std::optional<GitLabMRChanges>& changes,
                                const std::optional<GitLabApproval>& approvals) {
  PullRequestDetail d;
  if (changes) {
    for (const auto& c : changes->changes) {
      auto [added, deleted] = count_diff_lines(c.diff);
      d.additions += added;
      d.deletions += deleted;
    }
    d.changed_files = static_cast<int64_t>(changes->changes.size());
  }
  // Holds the approvers' usernames for the reviewer lookup below. Someone who approved without
  // being a listed reviewer does not show up in the result.
  std::set<std::string> approved;
  if (approvals) {
    for (const auto& a : approvals->approved_by) approved.insert(a.user.username);
  }

  d.number = mr.iid;
  d.url = std::move(mr.web_url);
  d.title = std::move(mr.title);
  d.description = std::move(mr.description);
  d.state = std::move(mr.state);
  d.draft = mr.draft.value_or(false);
  d.head_branch = std::move(mr.source_branch);
  d.base_branch = std::move(mr.target_branch);
  d.head_sha = std::move(mr.sha);
  d.author = std::move(mr.author.username);
  d.author_avatar_url = std::move(mr.author.avatar_url);
  // An absent `has_conflicts` leaves `mergeable` at its default, so "not known" is not reported as
  // either answer.
  if (mr.has_conflicts) d.mergeable = !*mr.has_conflicts;
  if (mr.labels) d.labels = std::move(*mr.labels);
  if (mr.reviewers) {
    for (auto& r : *mr.reviewers) {
      // Has to be computed before the next line moves `r.username` away, since the lookup needs
      // the name intact.
      std::string state = approved.count(r.username) ? "approved" : "pending";
      d.reviewers.push_back({std::move(r.username), std::move(state), std::move(r.avatar_url)});
    }
  }
  return d;
}

PullRequestDetail GitLabForge::get_pull_request_detail(int64_t number) const {
  const std::string url = mr_url() + "/" + std::to_string(number);
  // The order of this list fixes the indexes used below: 0 is the detail, 1 the changes, 2 the
  // approvals. Reorder them together. The detail is read with `read` rather than `read_quietly`,
  // because there is no record to build without it.
  auto outcomes = frame_.send_together(
      {gl_get(url + "?include_diverged_commits_count=true"), gl_get(url + "/changes"), gl_get(url + "/approvals")});
  GitLabMRDetail mr = frame_.read<GitLabMRDetail>(frame_.response_of(outcomes[0]));
  // Changes and approvals are side requests: their failures leave 0 counts and pending reviewers.
  return gitlab_detail(std::move(mr), frame_.read_quietly<GitLabMRChanges>(outcomes[1]),
                       frame_.read_quietly<GitLabApproval>(outcomes[2]));
}

std::vector<PullRequestFile> gitlab_files(std::vector<GitLabDiff> diffs) {
  std::vector<PullRequestFile> out;
  out.reserve(diffs.size());
  for (auto& diff : diffs) {
    PullRequestFile f;
    // Counted before `diff.diff` is moved into the patch, as the function only looks at the text
    // through a view.
    auto [added, deleted] = count_diff_lines(diff.diff);
    f.additions = added;
    f.deletions = deleted;
    // The first flag that is set wins, so an entry flagged both new and renamed is "added".
    f.status = diff.new_file ? "added" : diff.deleted_file ? "removed" : diff.renamed_file ? "renamed" : "modified";
    // Compares the two paths, so it has to stay above the line that moves `new_path`. A rename
    // flag with equal paths records no previous path.
    if (diff.renamed_file && diff.old_path != diff.new_path) f.previous_path = std::move(diff.old_path);
    f.path = std::move(diff.new_path);
    f.patch = std::move(diff.diff);
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<PullRequestFile> GitLabForge::list_pull_request_files(int64_t number) const {
  return gitlab_files(frame_.fetch<std::vector<GitLabDiff>>(gl_get(mr_url() + "/" + std::to_string(number) + "/diffs")));
}

// Built on `base_url_` and not on the project URL, so it works even when the owner or repository
// could not be encoded.
std::string GitLabForge::get_authenticated_username() const {
  return frame_.fetch<GlUser>(gl_get(base_url_ + "/user")).username;
}

namespace {

// Maps GitLab's job states to the shared words. States not named here, such as "canceled",
// "skipped" and "manual", become "neutral", as would one that GitLab adds later.
std::string job_status(std::string_view status) {
  if (status == "success") return "success";
  if (status == "failed") return "failure";
  if (status == "running" || status == "pending" || status == "created" || status == "preparing" ||
      status == "waiting_for_resource")
    return "pending";
  return "neutral";
}

}  // namespace

std::vector<CheckStatus> gitlab_checks(std::vector<GitLabJob> jobs) {
  if (jobs.size() > 100) jobs.resize(100);
  std::vector<CheckStatus> out;
  out.reserve(jobs.size());
  // The numeric id becomes text here, the form in which `get_check_log` takes it back for its job
  // URL.
  for (auto& job : jobs)
    out.push_back({std::to_string(job.id), std::move(job.name), job_status(job.status), std::move(job.web_url),
                   std::nullopt});
  return out;
}

// Takes two requests: the first finds the pipeline with the highest id for the commit, the second
// lists its jobs. Jobs of earlier pipelines for the same commit are left out.
std::vector<CheckStatus> GitLabForge::list_checks(const std::string& sha) const {
  auto pipelines = frame_.fetch<std::vector<GitLabPipeline>>(gl_get(
      project_url() + "/pipelines?sha=" + segment(sha, "commit SHA") + "&per_page=1&order_by=id&sort=desc"));
  // A commit without a pipeline has no checks. This return also guards `front()`, which is
  // undefined on an empty vector.
  if (pipelines.empty()) return {};
  return gitlab_checks(frame_.fetch<std::vector<GitLabJob>>(
      gl_get(project_url() + "/pipelines/" + std::to_string(pipelines.front().id) + "/jobs?per_page=100")));
}

std::string GitLabForge::get_check_log(const std::string& check_id) const {
  http::Response response =
      frame_.send_for_log(gl_get(project_url() + "/jobs/" + segment(check_id, "check id") + "/trace"));
  return truncate_log(frame_.expect_ok(response), 200);
}

// Shared by the thread listing and by creating, replying and editing, so a comment has the same
// shape whichever call returned it.
ReviewComment gitlab_comment(GitLabNote note) {
  ReviewComment r;
  r.id = std::to_string(note.id);
  r.author = std::move(note.author.username);
  r.author_avatar_url = std::move(note.author.avatar_url);
  r.body = std::move(note.body);
  r.created_at = std::move(note.created_at);
  r.updated_at = std::move(note.updated_at);
  return r;
}

std::vector<ReviewThread> gitlab_threads(std::vector<GitLabDiscussion> discussions) {
  std::vector<ReviewThread> threads;
  for (auto& d : discussions) {
    // An absent `type` also compares unequal to "DiffNote", so plain discussions are skipped along
    // with empty ones. Testing for empty first is what makes `front()` valid.
    if (d.notes.empty() || d.notes.front().type != "DiffNote") continue;
    ReviewThread t;
    t.id = std::move(d.id);
    // A note without a `resolved` value counts as unresolved, so a single such note keeps the
    // thread open.
    t.resolved = std::all_of(d.notes.begin(), d.notes.end(), [](const GitLabNote& n) { return n.resolved.value_or(false); });
    // The thread's place comes from its first note. This has to run before the loop below moves
    // the notes out.
    if (const auto& p = d.notes.front().position) {
      t.line = p->new_line;
      t.original_line = p->old_line;
      t.path = p->new_path;
      t.side = p->new_line ? "RIGHT" : "LEFT";
      t.outdated = !p->new_line && p->old_line;
    }
    for (auto& n : d.notes) t.comments.push_back(gitlab_comment(std::move(n)));
    threads.push_back(std::move(t));
  }
  return threads;
}

// Callers append to this URL: a "?resolved=" query or a "/notes" path. It must therefore carry no
// query of its own.
std::string GitLabForge::discussion_url(int64_t number, const std::string& thread_id) const {
  return mr_url() + "/" + std::to_string(number) + "/discussions/" + segment(thread_id, "thread ID");
}

std::vector<ReviewThread> GitLabForge::list_review_threads(int64_t number) const {
  return gitlab_threads(frame_.fetch<std::vector<GitLabDiscussion>>(
      gl_get(mr_url() + "/" + std::to_string(number) + "/discussions?per_page=100")));
}

void GitLabForge::resolve_thread(int64_t number, const std::string& thread_id) const {
  frame_.send_expecting_ok(gl_put(discussion_url(number, thread_id) + "?resolved=true"));
}
void GitLabForge::unresolve_thread(int64_t number, const std::string& thread_id) const {
  frame_.send_expecting_ok(gl_put(discussion_url(number, thread_id) + "?resolved=false"));
}

ReviewThread GitLabForge::create_review_comment(int64_t number, const std::string& commit_sha,
                                                const CreateReviewComment& comment) const {
  const std::string url = mr_url() + "/" + std::to_string(number);
  // The position posted below has to name the base, head and start commits of the diff, and these
  // come from the merge request itself, hence the read before the post.
  auto mr = gl_request<GitLabMRDetail>(frame_.send(gl_get(url)));
  if (!mr.diff_refs) throw frame_.forge_error("MR diff_refs not available");
  const GitLabDiffRefs& refs = *mr.diff_refs;
  // Without an `old_path` the file is taken as not renamed and `path` serves for both sides. The
  // caller's `commit_sha` is used only when the answer has no head SHA.
  codec::Json position = {{"position_type", "text"},
                          {"old_path", comment.old_path.value_or(comment.path)},
                          {"new_path", comment.path},
                          {"new_line", comment.line},
                          {"base_sha", refs.base_sha.value_or("")},
                          {"head_sha", refs.head_sha.value_or(commit_sha)},
                          {"start_sha", refs.start_sha.value_or("")}};
  http::Request request = gl_post(url + "/discussions");
  issues::set_json_body(request, codec::Json{{"body", comment.body}, {"position", std::move(position)}});
  auto discussion = gl_request<GitLabDiscussion>(frame_.send(request));

  ReviewThread t;
  t.id = std::move(discussion.id);
  // A discussion without notes comes back as a thread without position or comments.
  if (!discussion.notes.empty()) {
    if (const auto& p = discussion.notes.front().position) {
      t.line = p->new_line;
      t.original_line = p->old_line;
      t.path = p->new_path;
    }
  }
  t.side = comment.side;
  for (auto& n : discussion.notes) t.comments.push_back(gitlab_comment(std::move(n)));
  return t;
}

ReviewComment GitLabForge::reply_to_thread(int64_t number, const std::string& thread_id, const std::string& body) const {
  http::Request request = gl_post(discussion_url(number, thread_id) + "/notes");
  issues::set_json_body(request, codec::Json{{"body", body}});
  return gitlab_comment(gl_request<GitLabNote>(frame_.send(request)));
}

// `comment_id` is the note id as text, as `gitlab_comment` returns it in `id`. The thread id is
// needed too, since the note is addressed through its discussion.
ReviewComment GitLabForge::edit_comment(int64_t number, const std::string& thread_id, const std::string& comment_id,
                                        const std::string& body) const {
  http::Request request = gl_put(discussion_url(number, thread_id) + "/notes/" + segment(comment_id, "comment ID"));
  issues::set_json_body(request, codec::Json{{"body", body}});
  return gitlab_comment(gl_request<GitLabNote>(frame_.send(request)));
}

PullRequestInfo GitLabForge::create_pull_request(const CreatePullRequest& pr) const {
  http::Request request = gl_post(mr_url());
  issues::set_json_body(request, codec::Json{{"title", pr.draft ? "Draft: " + pr.title : pr.title},
                                             {"description", pr.body},
                                             {"source_branch", pr.head},
                                             {"target_branch", pr.base}});
  return gl_request<GitLabMR>(frame_.send(request)).into_info();
}

void GitLabForge::approve_pull_request(int64_t number) const {
  frame_.send_expecting_ok(gl_post(mr_url() + "/" + std::to_string(number) + "/approve"));
}

// Sends an ordinary note, so the request lives in its text alone and no approval is changed by
// this call.
void GitLabForge::request_changes(int64_t number, const std::string& body) const {
  http::Request request = gl_post(mr_url() + "/" + std::to_string(number) + "/notes");
  issues::set_json_body(request, codec::Json{{"body", "**Changes Requested**\n\n" + body}});
  frame_.send_expecting_ok(request);
}

// An unset option is left out of the URL, which leaves the choice to GitLab; false is sent
// explicitly.
void GitLabForge::merge_pull_request(int64_t number, std::optional<bool> squash, std::optional<bool> delete_branch) const {
  std::vector<std::string> params;
  if (delete_branch) params.push_back(std::string("should_remove_source_branch=") + (*delete_branch ? "true" : "false"));
  if (squash) params.push_back(std::string("squash=") + (*squash ? "true" : "false"));
  std::string url = mr_url() + "/" + std::to_string(number) + "/merge";
  // The first parameter gets "?" and later ones "&". With `delete_branch` true and `squash` false
  // the URL ends in "/merge?should_remove_source_branch=true&squash=false"; with neither set it
  // ends in "/merge".
  for (size_t i = 0; i < params.size(); ++i) url += (i == 0 ? "?" : "&") + params[i];
  frame_.send_expecting_ok(gl_put(std::move(url)));
}

}  // namespace vornelith::forge
