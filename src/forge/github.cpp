/*
 * Talks to GitHub for one repository and turns its REST and GraphQL answers into the forge's
 * neutral records. Methods of the client build a request from the base URL, send it through the
 * shared frame, and hand the decoded answer to free functions that do the mapping without any
 * network access. URLs, names and token are fixed at construction and the methods are const, so
 * calls share no changing state here. Review threads need both APIs: REST supplies the comments,
 * GraphQL the resolved flags, and the two are joined by the node id of a thread's first comment.
 */
#include "forge/github.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "forge/texts.hpp"
#include "issues/endpoints.hpp"
#include "issues/transport.hpp"

namespace vornelith::forge {

// Consumes the record: the strings are moved out, hence the && qualifier. The braces fill
// PullRequestInfo by position, so their order must follow its declaration. A missing draft flag
// becomes false.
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

// Parses without exceptions, so a body that is not a JSON object, such as an HTML error page,
// comes back unchanged. With errors [{"message":"A"},{"code":"x"},{"message":"B"}] the entry
// without a message is skipped and the result is "A; B".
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
    // An "errors" array that yields no message text falls through to the top-level "message".
    if (!joined.empty()) return joined;
  }
  if (auto m = value.find("message"); m != value.end() && m->is_string()) return m->get<std::string>();
  return std::string(body);
}


// Owner and name are encoded separately, so a character in either cannot add a path level. The
// text beside each names the value for segment().
std::string GitHubForge::repo_url() const {
  return base_url_ + "/repos/" + segment(owner_, "repository owner") + "/" + segment(repo_, "repository name");
}

// The one place where the REST headers are set; the GET, POST and PATCH helpers, the merge and the
// branch deletion all pass through here.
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
  // into_info() is callable only on an rvalue, so the named element needs the explicit move.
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
  // The username is copied into the index before the reviewer is moved into the rows. A repeated
  // login overwrites its row in place: after a, b, a the rows are still a, b, with a's newest
  // data.
  void put(PullRequestReviewer reviewer) {
    auto [it, fresh] = index_.emplace(reviewer.username, rows_.size());
    if (fresh) rows_.push_back(std::move(reviewer));
    else rows_[it->second] = std::move(reviewer);
  }
  // The pointer refers into the row vector and may dangle after the next put(), which can
  // reallocate it.
  const PullRequestReviewer* find(const std::string& login) const {
    auto it = index_.find(login);
    return it == index_.end() ? nullptr : &rows_[it->second];
  }
  bool empty() const { return rows_.empty(); }
  // Empties the rows but not the index, so the table must not be used afterwards; the && qualifier
  // makes callers give it up explicitly.
  std::vector<PullRequestReviewer> take() && { return std::move(rows_); }

 private:
  // Login to position in rows_. Rows are never erased or reordered while the table is in use, so
  // the positions stay valid.
  std::unordered_map<std::string, size_t> index_;
  std::vector<PullRequestReviewer> rows_;
};

}  // namespace

// Requested reviewers go in first as "pending", then the reviews in answer order overwrite them.
// With alice requested and reviews alice APPROVED, bob COMMENTED, alice COMMENTED, the result is
// alice "approved", bob "commented": alice's last review is skipped.
PullRequestDetail github_detail(GitHubPRDetail pr, std::vector<GitHubReview> reviews) {
  ReviewerTable table;
  if (pr.requested_reviewers) {
    for (auto& r : *pr.requested_reviewers) table.put({r.login, "pending", std::move(r.avatar_url)});
  }
  for (auto& review : reviews) {
    // Lower-cased before the comparisons below, which expect lower case; this is also the form
    // stored in the record.
    std::string state = utf8::to_lower(review.state);
    // A plain comment never hides an earlier verdict.
    if (state == "commented" && !table.empty()) {
      const PullRequestReviewer* earlier = table.find(review.user.login);
      // Any state other than "commented" and "pending" counts as a verdict here, a dismissal
      // included. A comment does replace "pending", since the person has then responded.
      if (earlier && earlier->state != "commented" && earlier->state != "pending") continue;
    }
    // The login is copied while state and avatar are moved; the review is not read again.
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
  // Stays optional, unlike the counts above, so that "not known yet" remains distinct from "not
  // mergeable".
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

// Folds GitHub's status and conclusion into one word: "in_progress" gives "pending", "completed"
// with "failure" gives "failure", and "completed" without a conclusion gives "neutral".
std::vector<CheckStatus> github_checks(GitHubCheckRuns runs) {
  if (runs.check_runs.size() > 100) runs.check_runs.resize(100);
  std::vector<CheckStatus> out;
  out.reserve(runs.check_runs.size());
  for (auto& run : runs.check_runs) {
    CheckStatus c;
    c.id = std::to_string(run.id);
    c.name = std::move(run.name);
    // The conclusion counts only once the run is completed; every other status, queued or running,
    // reads as pending.
    if (run.status != "completed") c.status = "pending";
    else c.status = run.conclusion ? std::move(*run.conclusion) : "neutral";
    c.url = std::move(run.html_url);
    // The output object and its title are both optional, so the description can stay unset.
    if (run.output) c.description = std::move(run.output->title);
    out.push_back(std::move(c));
  }
  return out;
}

// Sends the pull request and its reviews together. The outcomes are read by position, so the order
// of the request list matters: index 0 is the pull request, which must decode, and index 1 the
// reviews.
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

// Takes the id as text, the form github_checks() gives it, and encodes it like any other path
// part.
std::string GitHubForge::get_check_log(const std::string& check_id) const {
  http::Response response =
      frame_.send_for_log(gh_get(repo_url() + "/actions/jobs/" + segment(check_id, "check id") + "/logs"));
  return truncate_log(frame_.expect_ok(response), 200);
}

// Lines joined by "\n" and indented with spaces exactly so; no final line feed.
const std::string_view kThreadStateQuery =
    "query($owner: String!, $name: String!, $number: Int!) {\n"
    "                repository(owner: $owner, name: $name) {\n"
    "                    pullRequest(number: $number) {\n"
    "                        reviewThreads(first: 100) {\n"
    "                            nodes {\n"
    "                                id\n"
    "                                isResolved\n"
    "                                comments(first: 1) {\n"
    "                                    nodes {\n"
    "                                        id\n"
    "                                    }\n"
    "                                }\n"
    "                            }\n"
    "                        }\n"
    "                    }\n"
    "                }\n"
    "            }";

// Finds the thread that owns a review comment. The inline fragment applies only to review
// comments, so any other kind of node answers without a thread id.
const std::string_view kCommentThreadQuery =
    "query($nodeId: ID!) {\n"
    "                node(id: $nodeId) {\n"
    "                    ... on PullRequestReviewComment {\n"
    "                        pullRequestReviewThread {\n"
    "                            id\n"
    "                        }\n"
    "                    }\n"
    "                }\n"
    "            }";

// The variable is GraphQL's own thread id, not the comment node id that ReviewThread::id holds;
// kCommentThreadQuery translates between them.
const std::string_view kResolveThreadMutation =
    "mutation($threadId: ID!) {\n"
    "                    resolveReviewThread(input: {threadId: $threadId}) {\n"
    "                        thread { id isResolved }\n"
    "                    }\n"
    "                }";

const std::string_view kUnresolveThreadMutation =
    "mutation($threadId: ID!) {\n"
    "                    unresolveReviewThread(input: {threadId: $threadId}) {\n"
    "                        thread { id isResolved }\n"
    "                    }\n"
    "                }";

// Settles both base URLs once. For another host the REST base ends in "/api/v3" and GraphQL is
// served from "/api/graphql" on the same host, so the second URL is derived from the first.
GitHubForge::GitHubForge(std::string_view host, std::string_view owner, std::string_view repo, std::string_view token)
    : owner_(owner), repo_(repo), token_(token), frame_("GitHub", {std::string(token)}, host) {
  const issues::TrackerEndpoints endpoints = issues::tracker_endpoints();
  base_url_ = host == endpoints.github_public_host ? endpoints.github_api : issues::https_base(host, "/api/v3");
  // Compares the resulting base rather than the host, so GraphQL always follows the API actually
  // chosen above.
  if (base_url_ == endpoints.github_api) {
    graphql_url_ = endpoints.github_graphql;
  } else {
    graphql_url_ = base_url_;
    // Removes every occurrence, not just the last; 7 is the length of "/api/v3".
    for (size_t at; (at = graphql_url_.find("/api/v3")) != std::string::npos;) graphql_url_.erase(at, 7);
    graphql_url_ += "/api/graphql";
  }
}

// Missing levels end the lookup quietly: an answer with "data": null, as GraphQL gives on an
// error, yields an empty map rather than an exception.
ThreadResolution github_thread_resolution(const codec::Json& answer) {
  ThreadResolution out;
  const codec::Json::json_pointer nodes_at("/data/repository/pullRequest/reviewThreads/nodes");
  const codec::Json::json_pointer first_id("/comments/nodes/0/id");
  if (!answer.is_object() || !answer.contains(nodes_at)) return out;
  const codec::Json& nodes = answer.at(nodes_at);
  if (!nodes.is_array()) return out;
  for (const auto& node : nodes) {
    // The pointer asks for element 0, so a thread with an empty comment list fails this test and
    // is skipped.
    if (!node.is_object() || !node.contains(first_id)) continue;
    const codec::Json& id = node.at(first_id);
    if (!id.is_string()) continue;
    auto resolved = node.find("isResolved");
    // A missing or non-boolean flag is read as unresolved.
    out[id.get<std::string>()] = resolved != node.end() && resolved->is_boolean() && resolved->get<bool>();
  }
  return out;
}

// The neutral id is the node id, not the numeric one. REST paths need the number, which is why
// replying and editing first look the comment up again.
ReviewComment github_comment(GitHubReviewComment c) {
  ReviewComment r;
  r.id = std::move(c.node_id);
  r.author = std::move(c.user.login);
  r.author_avatar_url = std::move(c.user.avatar_url);
  r.body = std::move(c.body);
  r.created_at = std::move(c.created_at);
  r.updated_at = std::move(c.updated_at);
  return r;
}

namespace {

// The key returns a reference so that comparing copies no strings. Timestamps compare as text,
// which is chronological for GitHub's fixed-width UTC format. The sort is stable, so comments of
// the same second keep their answer order.
template <class C, class Key>
void sort_by_time(std::vector<C>& comments, Key key) {
  std::stable_sort(comments.begin(), comments.end(), [&](const C& a, const C& b) { return key(a) < key(b); });
}

}  // namespace

// Splits the comments into roots and replies first, so a reply may precede its root in the answer.
// Given 10, 11 replying to 10, 12, and 13 replying to 99, the threads are [10, 11] and [12]; 13 is
// dropped.
std::vector<ReviewThread> github_threads(std::vector<GitHubReviewComment> comments, const ThreadResolution& resolution) {
  if (comments.size() > 100) comments.resize(100);  // one page, whatever the server sent
  // Grouped by the root's numeric id, because in_reply_to_id is numeric while threads are
  // published under node ids.
  std::unordered_map<int64_t, std::vector<GitHubReviewComment>> replies;
  std::vector<GitHubReviewComment> roots;
  for (auto& c : comments) {
    if (c.in_reply_to_id) replies[*c.in_reply_to_id].push_back(std::move(c));
    else roots.push_back(std::move(c));
  }
  std::vector<ReviewThread> threads;
  threads.reserve(roots.size());
  for (auto& root : roots) {
    ReviewThread t;
    // Taken from the root before it is moved into the list, so the id stays the root's however the
    // sort falls. It is also the key of the resolution map.
    t.id = root.node_id;
    auto state = resolution.find(root.node_id);
    // A thread absent from the map counts as unresolved.
    t.resolved = state != resolution.end() && state->second;
    std::vector<GitHubReviewComment> list;
    const int64_t root_id = root.id;
    list.push_back(std::move(root));
    if (auto it = replies.find(root_id); it != replies.end()) {
      for (auto& r : it->second) list.push_back(std::move(r));
      replies.erase(it);
    }
    sort_by_time(list, [](const GitHubReviewComment& c) -> const std::string& { return c.created_at; });
    // The position comes from the earliest comment after sorting. The reference points into the
    // list, so these fields must be copied before the loop below moves the comments out.
    const GitHubReviewComment& first = list.front();
    t.path = first.path;
    t.line = first.line;
    t.original_line = first.original_line;
    t.side = first.side;
    t.diff_hunk = first.diff_hunk;
    t.outdated = !first.line && first.original_line;
    for (auto& c : list) t.comments.push_back(github_comment(std::move(c)));
    threads.push_back(std::move(t));
  }
  return threads;
}

// Sets its own headers instead of using build(), and sends no Accept; a change to the REST headers
// does not reach GraphQL requests.
http::Request GitHubForge::graphql_request(const codec::Json& body) const {
  http::Request request;
  request.method = "POST";
  request.url = graphql_url_;
  request.headers = {{"Authorization", "Bearer " + token_}, {"User-Agent", "Vornelith"}};
  issues::set_json_body(request, body);
  return request;
}

namespace {

// Labels GraphQL traffic in the frame's calls, to tell its failures from those of the REST API.
constexpr const char* kGraphqlStep = "GitHub GraphQL";

// Shared by both readers of the thread states so that they send the same question. The number goes
// as a JSON integer because the query declares it Int!.
codec::Json thread_state_body(const GitHubForge& gh, int64_t number) {
  return {{"query", kThreadStateQuery},
          {"variables", {{"owner", gh.owner()}, {"name", gh.repo()}, {"number", number}}}};
}

}  // namespace

// Strict counterpart of the lookup inside list_review_threads(): a failed request or a body that
// is not JSON throws. Valid JSON of another shape still gives an empty map.
ThreadResolution GitHubForge::fetch_thread_resolution_state(int64_t number) const {
  http::Response response = frame_.send(graphql_request(thread_state_body(*this, number)), kGraphqlStep);
  const std::string& body = frame_.expect_ok(response);
  codec::Json answer = codec::Json::parse(body.begin(), body.end(), nullptr, false);
  if (answer.is_discarded()) throw frame_.parse_error();
  return github_thread_resolution(answer);
}

// Asks both APIs at once; requests, labels and outcomes correspond by index. Only the comments are
// required.
std::vector<ReviewThread> GitHubForge::list_review_threads(int64_t number) const {
  auto outcomes = frame_.send_together(
      {gh_get(repo_url() + "/pulls/" + std::to_string(number) + "/comments?per_page=100"),
       graphql_request(thread_state_body(*this, number))},
      {"GitHub API", kGraphqlStep});
  auto comments = frame_.read<std::vector<GitHubReviewComment>>(frame_.response_of(outcomes[0]));
  // The thread states are best effort: any failure lists every thread unresolved.
  ThreadResolution resolution;
  // The response must be tested first, since a request that got no answer has none to dereference.
  if (outcomes[1].response && outcomes[1].response->ok()) {
    const std::string& body = outcomes[1].response->body;
    codec::Json answer = codec::Json::parse(body.begin(), body.end(), nullptr, false);
    if (!answer.is_discarded()) resolution = github_thread_resolution(answer);
  }
  return github_threads(std::move(comments), resolution);
}

// Takes two round trips: the comment's node id is exchanged for its thread id, then that id goes
// into the mutation. If the lookup fails, nothing is changed on GitHub.
void GitHubForge::graphql_resolve_thread(const std::string& node_id, bool resolve) const {
  http::Response found = frame_.send(
      graphql_request({{"query", kCommentThreadQuery}, {"variables", {{"nodeId", node_id}}}}), kGraphqlStep);
  const std::string& found_body = frame_.expect_ok(found);
  codec::Json answer = codec::Json::parse(found_body.begin(), found_body.end(), nullptr, false);
  if (answer.is_discarded()) throw frame_.parse_error();
  const codec::Json::json_pointer thread_at("/data/node/pullRequestReviewThread/id");
  // GraphQL reports an unknown node inside a successful HTTP answer, so the status alone proves
  // nothing; the id must be present and a string.
  if (!answer.is_object() || !answer.contains(thread_at) || !answer.at(thread_at).is_string())
    throw frame_.forge_error("Could not find thread ID from comment");
  const std::string thread_id = answer.at(thread_at).get<std::string>();

  http::Response done = frame_.send(
      graphql_request({{"query", resolve ? kResolveThreadMutation : kUnresolveThreadMutation},
                       {"variables", {{"threadId", thread_id}}}}),
      kGraphqlStep);
  const std::string& done_body = frame_.expect_ok(done);
  codec::Json result = codec::Json::parse(done_body.begin(), done_body.end(), nullptr, false);
  if (result.is_discarded()) throw frame_.parse_error("GraphQL response");
  // A refused mutation can also arrive with a success status, so the body decides. Any "errors"
  // key counts as failure, and its content is put into the message as JSON.
  if (result.is_object()) {
    if (auto errors = result.find("errors"); errors != result.end())
      throw frame_.forge_error("GitHub GraphQL errors: " + errors->dump());
  }
}

// The number is not needed because node ids are unique across GitHub. thread_id is the root
// comment's node id, as github_threads() assigns it.
void GitHubForge::resolve_thread(int64_t, const std::string& thread_id) const {
  graphql_resolve_thread(thread_id, true);
}
void GitHubForge::unresolve_thread(int64_t, const std::string& thread_id) const {
  graphql_resolve_thread(thread_id, false);
}

// Posts one comment and returns it as a new thread with itself as root. Its id is the comment's
// node id, so the result can be passed on to reply_to_thread() and resolve_thread().
ReviewThread GitHubForge::create_review_comment(int64_t number, const std::string& commit_sha,
                                                const CreateReviewComment& comment) const {
  http::Request request = gh_post(repo_url() + "/pulls/" + std::to_string(number) + "/comments");
  codec::Json body = {{"path", comment.path}, {"line", comment.line}, {"body", comment.body}, {"commit_id", commit_sha}};
  // The key is left out when no side is given, rather than sent as null.
  if (comment.side) body["side"] = *comment.side;
  issues::set_json_body(request, body);
  auto created = gh_request<GitHubReviewComment>(frame_.send(request));
  ReviewThread t;
  t.id = created.node_id;
  t.line = created.line;
  t.original_line = created.original_line;
  t.path = created.path;
  t.side = created.side;
  t.diff_hunk = created.diff_hunk;
  // Must come last: it moves the created comment away, and the fields above are copied from it.
  t.comments.push_back(github_comment(std::move(created)));
  return t;
}

// Lookup source for replying and editing. It reads one page, so a comment beyond the first 100 is
// reported as not found by both.
std::vector<GitHubReviewComment> GitHubForge::first_comment_page(int64_t number) const {
  auto comments = frame_.fetch<std::vector<GitHubReviewComment>>(
      gh_get(repo_url() + "/pulls/" + std::to_string(number) + "/comments?per_page=100"));
  if (comments.size() > 100) comments.resize(100);
  return comments;
}

// Translates the thread's node id into the numeric id that the replies path needs, at the cost of
// one extra read.
ReviewComment GitHubForge::reply_to_thread(int64_t number, const std::string& thread_id, const std::string& body) const {
  auto comments = first_comment_page(number);
  // Replies are excluded because GitHub accepts answers only to a thread's top comment; a reply's
  // node id therefore ends in the error below.
  auto root = std::find_if(comments.begin(), comments.end(),
                           [&](const GitHubReviewComment& c) { return c.node_id == thread_id && !c.in_reply_to_id; });
  if (root == comments.end()) throw frame_.forge_error("Thread root comment not found");
  http::Request request =
      gh_post(repo_url() + "/pulls/" + std::to_string(number) + "/comments/" + std::to_string(root->id) + "/replies");
  issues::set_json_body(request, codec::Json{{"body", body}});
  return github_comment(gh_request<GitHubReviewComment>(frame_.send(request)));
}

// Any comment on the first page matches, replies included, so the thread id is not needed. The
// pull request number serves only the lookup.
ReviewComment GitHubForge::edit_comment(int64_t number, const std::string&, const std::string& comment_id,
                                        const std::string& body) const {
  auto comments = first_comment_page(number);
  auto found = std::find_if(comments.begin(), comments.end(),
                            [&](const GitHubReviewComment& c) { return c.node_id == comment_id; });
  if (found == comments.end()) throw frame_.forge_error("Comment not found");
  // Comment ids are unique within the repository, so this path carries no pull request number.
  http::Request request = gh_patch(repo_url() + "/pulls/comments/" + std::to_string(found->id));
  issues::set_json_body(request, codec::Json{{"body", body}});
  return github_comment(gh_request<GitHubReviewComment>(frame_.send(request)));
}

PullRequestInfo GitHubForge::create_pull_request(const CreatePullRequest& pr) const {
  http::Request request = gh_post(repo_url() + "/pulls");
  issues::set_json_body(request, codec::Json{{"title", pr.title},
                                             {"body", pr.body},
                                             {"head", pr.head},
                                             {"base", pr.base},
                                             {"draft", pr.draft}});
  return gh_request<GitHubPR>(frame_.send(request)).into_info();
}

// Approving is submitting a review with an event and no text. The answer is only checked for
// success, not decoded.
void GitHubForge::approve_pull_request(int64_t number) const {
  http::Request request = gh_post(repo_url() + "/pulls/" + std::to_string(number) + "/reviews");
  issues::set_json_body(request, codec::Json{{"event", "APPROVE"}});
  frame_.send_expecting_ok(request);
}

// Same path as an approval; the event in the body makes the difference, and the text is sent along
// with it.
void GitHubForge::request_changes(int64_t number, const std::string& body) const {
  http::Request request = gh_post(repo_url() + "/pulls/" + std::to_string(number) + "/reviews");
  issues::set_json_body(request, codec::Json{{"event", "REQUEST_CHANGES"}, {"body", body}});
  frame_.send_expecting_ok(request);
}

namespace {

// GitHub treats owner and repository names without regard to case, while the configured ones keep
// the caller's spelling. The size test comes first because std::equal reads as many characters of
// b as a has. The casts matter because std::tolower is undefined for negative values.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// squash has three states: true sends "squash", false sends "merge", and unset sends no body,
// leaving the method to the server.
void GitHubForge::merge_pull_request(int64_t number, std::optional<bool> squash, std::optional<bool> delete_branch) const {
  http::Request request = build("PUT", repo_url() + "/pulls/" + std::to_string(number) + "/merge");
  if (squash) issues::set_json_body(request, codec::Json{{"merge_method", *squash ? "squash" : "merge"}});
  http::Response response = frame_.send(request);
  // Checked here rather than by the frame so that the refusal carries the readable message from
  // the body. Throwing also keeps the branch deletion from running after a failed merge.
  if (!response.ok()) throw frame_.refusal(response, github_friendly_error(response.body));
  if (delete_branch.value_or(false)) delete_head_branch(number);
}

void GitHubForge::delete_head_branch(int64_t number) const {
  // The merge has happened: nothing of this may fail it.
  try {
    // Read again because the caller knows only the number, while the deletion needs the head's
    // branch name and repository.
    GitHubPR pr = gh_request<GitHubPR>(frame_.send(gh_get(repo_url() + "/pulls/" + std::to_string(number))));
    // A fork's branch lives elsewhere: a branch of the same name here is someone else's.
    if (!pr.head.repo || !equal_ignoring_ascii_case(pr.head.repo->full_name, owner_ + "/" + repo_)) return;
    // Rebuilds the branch name piece by piece so that its slashes stay path separators while the
    // rest is encoded. For "feat/ui/menu" the slashes at 4 and 7 give "feat", "ui" and "menu",
    // with start moving from 0 to 5 to 8.
    std::string ref;
    size_t start = 0;
    while (true) {
      size_t slash = pr.head.ref.find('/', start);
      // start is 0 only for the first piece, so no leading slash is added.
      if (start > 0) ref += "/";
      ref += segment(std::string_view(pr.head.ref).substr(start, slash == std::string::npos ? std::string::npos : slash - start),
                     "branch name");
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // The answer is deliberately not inspected: a refused deletion, for instance of a branch
    // already gone, leaves the merge a success.
    frame_.send(build("DELETE", repo_url() + "/git/refs/heads/" + ref));
  } catch (const std::exception&) {
  }
}

}  // namespace vornelith::forge
