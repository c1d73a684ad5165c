#include "forge/github.hpp"

#include <unordered_map>
#include <utility>

#include "common/utf8.hpp"
#include "forge/texts.hpp"
#include "issues/endpoints.hpp"

namespace vornelith::forge {

PullRequestInfo GitHubPR::into_info() && {
  return {number,           std::move(html_url), std::move(title), std::move(state), draft.value_or(false),
          std::move(head.ref), std::move(base.ref)};
}

ForgeRepo GitHubRepo::into_forge_repo() && {
  ForgeRepo r;
  r.full_name = std::move(full_name);
  r.owner = std::move(owner.login);
  r.name = std::move(name);
  r.clone_url = std::move(clone_url);
  r.description = std::move(description);
  r.default_branch = default_branch ? std::move(*default_branch) : "main";
  r.private_ = private_;
  r.updated_at = std::move(updated_at);
  return r;
}

std::string github_friendly_error(std::string_view body) {
  codec::Json value = codec::Json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::string(body);
  if (auto errors = value.find("errors"); errors != value.end() && errors->is_array()) {
    std::string joined;
    for (const auto& e : *errors) {
      if (!e.is_object()) continue;
      auto m = e.find("message");
      if (m == e.end() || !m->is_string()) continue;
      if (!joined.empty()) joined += "; ";
      joined += m->get_ref<const std::string&>();
    }
    if (!joined.empty()) return joined;
  }
  if (auto m = value.find("message"); m != value.end() && m->is_string()) return m->get<std::string>();
  return std::string(body);
}

GitHubForge::GitHubForge(std::string_view host, std::string_view owner, std::string_view repo, std::string_view token)
    : owner_(owner), repo_(repo), token_(token), frame_("GitHub", {std::string(token)}) {
  const issues::TrackerEndpoints endpoints = issues::tracker_endpoints();
  base_url_ = host == endpoints.github_public_host ? endpoints.github_api : issues::https_base(host, "/api/v3");
}

std::string GitHubForge::repo_url() const {
  return base_url_ + "/repos/" + segment(owner_, "repository owner") + "/" + segment(repo_, "repository name");
}

http::Request GitHubForge::build(std::string method, std::string url) const {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + token_},
                     {"Accept", "application/vnd.github+json"},
                     {"User-Agent", "Vornelith"}};
  return request;
}

http::Request GitHubForge::gh_get(std::string url) const { return build("GET", std::move(url)); }
http::Request GitHubForge::gh_post(std::string url) const { return build("POST", std::move(url)); }
http::Request GitHubForge::gh_patch(std::string url) const { return build("PATCH", std::move(url)); }

std::vector<PullRequestInfo> GitHubForge::list_pull_requests(PullRequestState state) const {
  auto prs = frame_.fetch<std::vector<GitHubPR>>(gh_get(repo_url() + "/pulls?state=" +
                                                        std::string(pull_request_state_name(state)) +
                                                        "&per_page=100&sort=updated&direction=desc"));
  if (prs.size() > 100) prs.resize(100);  // one page, whatever the server sent
  std::vector<PullRequestInfo> out;
  out.reserve(prs.size());
  for (auto& pr : prs) out.push_back(std::move(pr).into_info());
  return out;
}

PullRequestInfo GitHubForge::get_pull_request(int64_t number) const {
  return gh_request<GitHubPR>(frame_.send(gh_get(repo_url() + "/pulls/" + std::to_string(number)))).into_info();
}

namespace {

// Reviewers keyed by login, in the order each login first appeared.
class ReviewerTable {
 public:
  void put(PullRequestReviewer reviewer) {
    auto [it, fresh] = index_.emplace(reviewer.username, rows_.size());
    if (fresh) rows_.push_back(std::move(reviewer));
    else rows_[it->second] = std::move(reviewer);
  }
  const PullRequestReviewer* find(const std::string& login) const {
    auto it = index_.find(login);
    return it == index_.end() ? nullptr : &rows_[it->second];
  }
  bool empty() const { return rows_.empty(); }
  std::vector<PullRequestReviewer> take() && { return std::move(rows_); }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<PullRequestReviewer> rows_;
};

}  // namespace

PullRequestDetail github_detail(GitHubPRDetail pr, std::vector<GitHubReview> reviews) {
  ReviewerTable table;
  if (pr.requested_reviewers) {
    for (auto& r : *pr.requested_reviewers) table.put({r.login, "pending", std::move(r.avatar_url)});
  }
  for (auto& review : reviews) {
    std::string state = utf8::to_lower(review.state);
    // A plain comment never hides an earlier verdict.
    if (state == "commented" && !table.empty()) {
      const PullRequestReviewer* earlier = table.find(review.user.login);
      if (earlier && earlier->state != "commented" && earlier->state != "pending") continue;
    }
    table.put({review.user.login, std::move(state), std::move(review.user.avatar_url)});
  }

  PullRequestDetail d;
  d.number = pr.number;
  d.url = std::move(pr.html_url);
  d.title = std::move(pr.title);
  d.description = std::move(pr.body);
  d.state = std::move(pr.state);
  d.draft = pr.draft.value_or(false);
  d.head_branch = std::move(pr.head.ref);
  d.base_branch = std::move(pr.base.ref);
  d.head_sha = std::move(pr.head.sha);
  d.author = std::move(pr.user.login);
  d.author_avatar_url = std::move(pr.user.avatar_url);
  d.additions = pr.additions.value_or(0);
  d.deletions = pr.deletions.value_or(0);
  d.changed_files = pr.changed_files.value_or(0);
  d.mergeable = pr.mergeable;
  if (pr.labels) {
    for (auto& l : *pr.labels) d.labels.push_back(std::move(l.name));
  }
  d.reviewers = std::move(table).take();
  return d;
}

std::vector<PullRequestFile> github_files(std::vector<GitHubFile> files) {
  if (files.size() > 100) files.resize(100);  // one page, whatever the server sent
  std::vector<PullRequestFile> out;
  out.reserve(files.size());
  for (auto& f : files)
    out.push_back({std::move(f.filename), std::move(f.status), f.additions, f.deletions, std::move(f.patch),
                   std::move(f.previous_filename)});
  return out;
}

std::vector<CheckStatus> github_checks(GitHubCheckRuns runs) {
  if (runs.check_runs.size() > 100) runs.check_runs.resize(100);
  std::vector<CheckStatus> out;
  out.reserve(runs.check_runs.size());
  for (auto& run : runs.check_runs) {
    CheckStatus c;
    c.id = std::to_string(run.id);
    c.name = std::move(run.name);
    if (run.status != "completed") c.status = "pending";
    else c.status = run.conclusion ? std::move(*run.conclusion) : "neutral";
    c.url = std::move(run.html_url);
    if (run.output) c.description = std::move(run.output->title);
    out.push_back(std::move(c));
  }
  return out;
}

PullRequestDetail GitHubForge::get_pull_request_detail(int64_t number) const {
  const std::string pr_url = repo_url() + "/pulls/" + std::to_string(number);
  auto outcomes = frame_.send_together({gh_get(pr_url), gh_get(pr_url + "/reviews")});
  GitHubPRDetail pr = frame_.read<GitHubPRDetail>(frame_.response_of(outcomes[0]));
  // The reviews are a side request: any failure leaves the requested reviewers alone.
  auto reviews = frame_.read_quietly<std::vector<GitHubReview>>(outcomes[1]).value_or(std::vector<GitHubReview>{});
  return github_detail(std::move(pr), std::move(reviews));
}

std::vector<PullRequestFile> GitHubForge::list_pull_request_files(int64_t number) const {
  return github_files(frame_.fetch<std::vector<GitHubFile>>(
      gh_get(repo_url() + "/pulls/" + std::to_string(number) + "/files?per_page=100")));
}

std::string GitHubForge::get_authenticated_username() const {
  return frame_.fetch<GhUser>(gh_get(base_url_ + "/user")).login;
}

std::vector<CheckStatus> GitHubForge::list_checks(const std::string& sha) const {
  return github_checks(frame_.fetch<GitHubCheckRuns>(
      gh_get(repo_url() + "/commits/" + segment(sha, "commit SHA") + "/check-runs?per_page=100")));
}

std::string GitHubForge::get_check_log(const std::string& check_id) const {
  http::Response response =
      frame_.send_for_log(gh_get(repo_url() + "/actions/jobs/" + segment(check_id, "check id") + "/logs"));
  return truncate_log(frame_.expect_ok(response), 200);
}

}  // namespace vornelith::forge
