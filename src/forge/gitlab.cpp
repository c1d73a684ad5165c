#include "forge/gitlab.hpp"

#include <set>
#include <utility>

#include "forge/texts.hpp"
#include "issues/endpoints.hpp"

namespace vornelith::forge {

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

void gitlab_auth(http::Request& request, std::string_view token, bool is_oauth) {
  if (is_oauth) request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  else request.headers.emplace_back("PRIVATE-TOKEN", std::string(token));
}

std::string gitlab_friendly_error(std::string_view body) {
  codec::Json value = codec::Json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::string(body);
  if (auto m = value.find("message"); m != value.end()) {
    if (m->is_string()) return m->get<std::string>();
    if (m->is_object()) {
      std::string joined;
      for (auto it = m->begin(); it != m->end(); ++it) {
        if (!it.value().is_array()) continue;
        for (const auto& element : it.value()) {
          if (!element.is_string()) continue;
          if (!joined.empty()) joined += "; ";
          joined += it.key() + " " + element.get<std::string>();
        }
      }
      if (!joined.empty()) return joined;
    }
  }
  if (auto e = value.find("error"); e != value.end() && e->is_string()) return e->get<std::string>();
  return std::string(body);
}

std::pair<int64_t, int64_t> count_diff_lines(std::string_view diff) {
  int64_t added = 0, deleted = 0;
  size_t start = 0;
  while (start < diff.size()) {
    size_t end = diff.find('\n', start);
    std::string_view line = diff.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('+') && !line.starts_with("+++")) ++added;
    else if (line.starts_with('-') && !line.starts_with("---")) ++deleted;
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
      frame_("GitLab", {std::string(token)}) {}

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
  const char* word = state == PullRequestState::Open ? "opened" : state == PullRequestState::Closed ? "closed" : "all";
  auto mrs = frame_.fetch<std::vector<GitLabMR>>(
      gl_get(mr_url() + "?state=" + word + "&per_page=100&order_by=updated_at&sort=desc"));
  if (mrs.size() > 100) mrs.resize(100);
  std::vector<PullRequestInfo> out;
  out.reserve(mrs.size());
  for (auto& mr : mrs) out.push_back(std::move(mr).into_info());
  return out;
}

PullRequestInfo GitLabForge::get_pull_request(int64_t number) const {
  return gl_request<GitLabMR>(frame_.send(gl_get(mr_url() + "/" + std::to_string(number)))).into_info();
}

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
  if (mr.has_conflicts) d.mergeable = !*mr.has_conflicts;
  if (mr.labels) d.labels = std::move(*mr.labels);
  if (mr.reviewers) {
    for (auto& r : *mr.reviewers) {
      std::string state = approved.count(r.username) ? "approved" : "pending";
      d.reviewers.push_back({std::move(r.username), std::move(state), std::move(r.avatar_url)});
    }
  }
  return d;
}

PullRequestDetail GitLabForge::get_pull_request_detail(int64_t number) const {
  const std::string url = mr_url() + "/" + std::to_string(number);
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
    auto [added, deleted] = count_diff_lines(diff.diff);
    f.additions = added;
    f.deletions = deleted;
    f.status = diff.new_file ? "added" : diff.deleted_file ? "removed" : diff.renamed_file ? "renamed" : "modified";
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

std::string GitLabForge::get_authenticated_username() const {
  return frame_.fetch<GlUser>(gl_get(base_url_ + "/user")).username;
}

namespace {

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
  for (auto& job : jobs)
    out.push_back({std::to_string(job.id), std::move(job.name), job_status(job.status), std::move(job.web_url),
                   std::nullopt});
  return out;
}

std::vector<CheckStatus> GitLabForge::list_checks(const std::string& sha) const {
  auto pipelines = frame_.fetch<std::vector<GitLabPipeline>>(gl_get(
      project_url() + "/pipelines?sha=" + segment(sha, "commit SHA") + "&per_page=1&order_by=id&sort=desc"));
  if (pipelines.empty()) return {};
  return gitlab_checks(frame_.fetch<std::vector<GitLabJob>>(
      gl_get(project_url() + "/pipelines/" + std::to_string(pipelines.front().id) + "/jobs?per_page=100")));
}

std::string GitLabForge::get_check_log(const std::string& check_id) const {
  http::Response response =
      frame_.send_for_log(gl_get(project_url() + "/jobs/" + segment(check_id, "check id") + "/trace"));
  return truncate_log(frame_.expect_ok(response), 200);
}

}  // namespace vornelith::forge
