/*
 * Turns calls on one Bitbucket repository into REST requests and the JSON answers into the
 * provider-neutral records used by the rest of the forge code. A method builds an address from the
 * stored workspace and slug, gets an authorized request from `get` or one of the helpers on top of
 * it, and sends it through `frame_`. The answer is decoded into a `Bitbucket…` struct, which a
 * free function or an `into_…` method then reshapes without touching the network. Listings that
 * span pages go through `bitbucket_fetch_paginated`, which relies on `is_api_origin` and
 * `refuse_page_link` defined here. The methods are const and share only the credentials and the
 * frame set up in the constructor, so they need no particular call order.
 */
#include "forge/bitbucket.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "issues/endpoints.hpp"
#include "issues/transport.hpp"

namespace vornelith::forge {

namespace {

auto logger() { return log::get("vornelith::forge::bitbucket"); }

// Both ways of ending without a merge become "closed". A state not listed here passes through
// unchanged, still in Bitbucket's spelling.
std::string state_word(std::string state) {
  if (state == "OPEN") return "open";
  if (state == "MERGED") return "merged";
  if (state == "DECLINED" || state == "SUPERSEDED") return "closed";
  return state;
}

// The lambda takes `unsigned char` because `std::tolower` is undefined for negative values, which
// a plain `char` above 127 can be.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// Scheme, host and port of an absolute http(s) address; nothing for any other form or one with
// user information.
std::optional<Origin> origin_of(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = lower_ascii(url.substr(0, sep));
  if (o.scheme != "https" && o.scheme != "http") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  // A backslash ends the authority too, because some URL parsers read it as a slash. Without it,
  // the host compared here could differ from the host such a parser would contact.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
  size_t colon = authority.rfind(':');
  // Colons inside an IPv6 literal do not mark a port, so an authority holding ']' is not split and
  // stays whole in the host.
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    o.host = lower_ascii(authority.substr(0, colon));
    o.port = std::string(authority.substr(colon + 1));
  } else {
    o.host = lower_ascii(authority);
  }
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : "80";
  if (!std::all_of(o.port.begin(), o.port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return o;
}

}  // namespace

// Usable only on an expiring object, since it moves the strings out. Source becomes the head
// branch and destination the base, the reverse of what `create_pull_request` sends.
PullRequestInfo BitbucketPR::into_info() && {
  return {id,    std::move(links.html.href),  std::move(title), state_word(std::move(state)),
          false, std::move(source.branch.name), std::move(destination.branch.name)};
}

ForgeRepo BitbucketRepoItem::into_forge_repo() && {
  ForgeRepo r;
  // Without a workspace slug the owner is the part of the full name before the slash: "acme/tools"
  // gives "acme". A name without a slash is taken whole, because `find` then returns `npos`. This
  // must run before `full_name` is moved away below.
  if (workspace && workspace->slug) r.owner = *workspace->slug;
  else r.owner = full_name.substr(0, full_name.find('/'));
  r.full_name = std::move(full_name);
  r.name = std::move(name);
  // Clone links are picked by name, not position. If none is called "https", the address of the
  // repository's web page is used instead.
  auto https = std::find_if(links.clone.begin(), links.clone.end(), [](const auto& l) { return l.name == "https"; });
  r.clone_url = https != links.clone.end() ? std::move(https->href) : std::move(links.html.href);
  r.description = std::move(description);
  // The main branch is optional in the answer; "main" is then assumed.
  r.default_branch = mainbranch ? std::move(mainbranch->name) : "main";
  r.private_ = is_private;
  r.updated_at = std::move(updated_on);
  return r;
}

namespace bitbucket {

// Reads the same endpoint field as `is_api_origin`, on each call, so the addresses built here and
// the origin check on page links cannot drift apart.
std::string api_base() { return issues::tracker_endpoints().bitbucket_api + "/2.0"; }

// The constructor recovers the bare credential by cutting at the first space, so the scheme must
// stay one word followed by one space.
std::string bitbucket_auth_header(std::string_view username, std::string_view token) {
  if (username.empty()) return "Bearer " + std::string(token);
  return "Basic " + base64_encode(std::string(username) + ":" + std::string(token));
}

std::string bitbucket_friendly_error(std::string_view body) {
  // With exceptions turned off, a body that is not JSON, such as an HTML error page, gives a
  // discarded value and falls through to the raw text.
  codec::Json value = codec::Json::parse(body.begin(), body.end(), nullptr, false);
  if (!value.is_discarded() && value.is_object()) {
    if (auto e = value.find("error"); e != value.end() && e->is_object()) {
      if (auto m = e->find("message"); m != e->end() && m->is_string()) return m->get<std::string>();
    }
  }
  return std::string(body);
}

std::string bitbucket_workspace_repos_url(std::string_view workspace, uint32_t page,
                                          const std::optional<std::string>& search) {
  std::string url = api_base() + "/repositories/" + http::percent_encode(workspace) +
                    "?sort=-updated_on&pagelen=50&page=" + std::to_string(page);
  // An empty search text counts as no search, so no name filter is sent.
  if (search && !search->empty()) url += "&q=name~\"" + http::percent_encode(*search) + "\"";
  return url;
}

bool is_api_origin(std::string_view url) {
  auto origin = origin_of(url);
  auto api = origin_of(issues::tracker_endpoints().bitbucket_api);
  // Both sides must be present before they are compared, because two empty optionals would count
  // as equal. If the configured API address does not parse, no page link is accepted.
  return origin && api && *origin == *api;
}

// `why` is the middle of the sentence, as in "Bitbucket page link leaves the API origin: …". It
// must throw on every path, since the page walk carries on as if the call does not return.
void refuse_page_link(const Frame& frame, std::string_view why, std::string_view url) {
  throw frame.forge_error(fmt::format("Bitbucket page link {}: {}", why, url));
}

}  // namespace bitbucket

// Dropping the user name for an OAuth account is what makes `bitbucket_auth_header` choose Bearer.
// The initializers depend on the order in which the class declares its members: `username_` and
// `token_` before `auth_header_`, and that before `frame_`. The frame receives the token, the
// whole header and the header without its scheme word; for Basic, the last is the base64 text,
// which differs from the token.
BitbucketForge::BitbucketForge(std::string_view host, std::string_view workspace, std::string_view repo_slug,
                               std::string_view username, std::string_view token, bool is_oauth)
    : workspace_(workspace),
      repo_slug_(repo_slug),
      username_(is_oauth ? std::string_view() : username),
      token_(token),
      auth_header_(bitbucket::bitbucket_auth_header(username_, token_)),
      frame_("Bitbucket", {std::string(token), auth_header_, auth_header_.substr(auth_header_.find(' ') + 1)}, host) {}

// Common root of the pull request, comment and commit status addresses; only the "/user" lookup in
// this class starts from `api_base` directly.
std::string BitbucketForge::repo_url() const {
  return bitbucket::api_base() + "/repositories/" + segment(workspace_, "workspace") + "/" +
         segment(repo_slug_, "repository slug");
}

// Leaves the method at the request's default. `bb_post` and `with_method` build on this, so the
// Authorization header is set in one place for them all.
http::Request BitbucketForge::get(std::string url) const {
  http::Request request;
  request.url = std::move(url);
  request.headers = {{"Authorization", auth_header_}};
  return request;
}

http::Request BitbucketForge::bb_post(std::string url) const {
  http::Request request = get(std::move(url));
  request.method = "POST";
  return request;
}

// Returns the error instead of throwing it, so that `bb_request` holds the throw. The body is
// scrubbed before logging because an answer may echo parts of the request.
Error BitbucketForge::logged_api_error(const http::Response& response) const {
  logger()->error("Bitbucket API error: status={}, body={}", response.status_text(), frame_.scrub(response.body));
  return frame_.api_error(response);
}

// Walks the diff line by line, collecting text into `patch` until the next file header or the end.
// The header line itself is not part of the patch, and text before the first header is dropped
// because no path is set yet.
std::vector<std::pair<std::string, std::string>> BitbucketForge::split_diff_by_file(std::string_view diff) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string path, patch;
  size_t start = 0;
  auto finish = [&] {
    if (!path.empty()) out.emplace_back(std::move(path), std::move(patch));
    // A moved-from string has an unspecified value, so both are cleared explicitly before the next
    // file starts.
    path.clear();
    patch.clear();
  };
  while (start < diff.size()) {
    size_t end = diff.find('\n', start);
    std::string_view line = diff.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only a carriage return that belongs to a CRLF ending is removed; one at the end of an
    // unterminated last line is kept.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Content lines in a unified diff start with a space, '+', '-' or '\', so changed text that
    // itself reads "diff --git " is not taken for a header.
    if (line.starts_with("diff --git ")) {
      finish();
      // Takes the new path, so "diff --git a/x.c b/y.c" yields "y.c", the name `bitbucket_files`
      // looks up for a renamed file. Without " b/" the whole header line serves as the path, which
      // keeps the section from being dropped.
      size_t b = line.rfind(" b/");
      path = b == std::string_view::npos ? std::string(line) : std::string(line.substr(b + 3));
    } else {
      // Newlines go between lines, not after them, so a patch ends without one.
      if (!patch.empty()) patch += '\n';
      patch += line;
    }
    // Leaving here matters: `npos + 1` wraps to 0 and would start the walk again from the top.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  finish();
  return out;
}

// Reads a single page and follows no "next" link, so the result holds at most the 50 most recently
// updated pull requests.
std::vector<PullRequestInfo> BitbucketForge::list_pull_requests(PullRequestState state) const {
  std::string filter;
  switch (state) {
    case PullRequestState::Open:
      filter = "state=OPEN";
      break;
    case PullRequestState::Closed:
      // Merged pull requests count as closed in this filter, though `state_word` still reports
      // them as "merged". The state parameter is repeated once per accepted value.
      filter = "state=MERGED&state=DECLINED&state=SUPERSEDED";
      break;
    case PullRequestState::All:
      filter = "state=OPEN&state=MERGED&state=DECLINED&state=SUPERSEDED";
      break;
  }
  const std::string url = pulls_url() + "?" + filter + "&pagelen=50&sort=-updated_on";
  logger()->info("Bitbucket list_pull_requests URL: {}", url);
  auto list = bb_request<BitbucketPRList>(frame_.send_with_retry(get(url)));
  // Keeps the limit of 50 even if the answer holds more than was asked for.
  if (list.values.size() > 50) list.values.resize(50);
  std::vector<PullRequestInfo> out;
  out.reserve(list.values.size());
  for (auto& pr : list.values) out.push_back(std::move(pr).into_info());
  return out;
}

PullRequestInfo BitbucketForge::get_pull_request(int64_t number) const {
  return bb_request<BitbucketPR>(frame_.send_with_retry(get(pulls_url() + "/" + std::to_string(number)))).into_info();
}

namespace {

// The pull request read through the retries beside all pages of its change statistics, both
// awaited; the statistics' outcome is kept, not thrown.
struct Joined {
  std::optional<http::Response> main;
  std::exception_ptr main_error;
  std::optional<std::vector<BitbucketDiffStatEntry>> stats;
  std::exception_ptr stats_error;
};

// An approval wins over the state text. A missing state, or one other than "changes_requested",
// reads as "pending".
std::string reviewer_state(const BitbucketParticipant& p) {
  if (p.approved) return "approved";
  if (p.state && *p.state == "changes_requested") return "changes_requested";
  return "pending";
}

}  // namespace

// Takes the pull request by value and empties it while filling the result, so fields are moved
// only after their last use.
PullRequestDetail bitbucket_detail(BitbucketPRDetail pr, const std::optional<std::vector<BitbucketDiffStatEntry>>& stats) {
  PullRequestDetail d;
  if (stats) {
    for (const auto& e : *stats) {
      // A count missing from an entry adds 0, yet the entry still counts as a changed file:
      // entries of +3/-1 and +2/none give 5 additions, 1 deletion and 2 files.
      d.additions += e.lines_added.value_or(0);
      d.deletions += e.lines_removed.value_or(0);
    }
    d.changed_files = static_cast<int64_t>(stats->size());
  }

  const std::string author_key = utf8::to_lower(pr.author.name());
  // Keyed by lower-cased name, so people match regardless of case; of two participants with the
  // same key the later wins. The values point into `pr.participants`, which must stay unchanged
  // until the reviewer loop is done.
  std::map<std::string, const BitbucketParticipant*> participants;
  if (pr.participants) {
    for (const auto& p : *pr.participants) participants[utf8::to_lower(p.user.name())] = &p;
  }
  std::set<std::string> seen;
  if (pr.reviewers) {
    for (const auto& r : *pr.reviewers) {
      std::string key = utf8::to_lower(r.name());
      if (key == author_key) continue;
      seen.insert(key);
      auto it = participants.find(key);
      // The participant record carries the verdict, which the reviewer entry lacks. A reviewer
      // without such a record has not answered and is listed as pending.
      if (it != participants.end()) d.reviewers.push_back({r.name(), reviewer_state(*it->second), it->second->user.avatar()});
      else d.reviewers.push_back({r.name(), "pending", r.avatar()});
    }
  }
  if (pr.participants) {
    for (const auto& p : *pr.participants) {
      std::string key = utf8::to_lower(p.user.name());
      // The failed insert skips people already listed as reviewers as well as repeated
      // participants. With reviewer "Dev1" and participants "dev1" (approved) and "dev2", the
      // result is Dev1 approved, then dev2 pending.
      if (key == author_key || !seen.insert(key).second) continue;
      d.reviewers.push_back({p.user.name(), reviewer_state(p), p.user.avatar()});
    }
  }

  d.number = pr.id;
  d.url = std::move(pr.links.html.href);
  d.title = std::move(pr.title);
  d.description = std::move(pr.description);
  d.state = state_word(std::move(pr.state));
  d.draft = false;
  // Copied, not moved, because the head SHA below falls back to this same branch name when the
  // source has no commit.
  d.head_branch = pr.source.branch.name;
  d.base_branch = std::move(pr.destination.branch.name);
  d.head_sha = pr.source.commit ? std::move(pr.source.commit->hash) : std::move(pr.source.branch.name);
  d.author = pr.author.name();
  d.author_avatar_url = pr.author.avatar();
  return d;
}

namespace {

// Sends `main` beside the pull request's diffstat pages (`pr_url`'s), both awaited; each failure
// is kept for its caller to weigh.
Joined with_diffstat(const Frame& frame, const std::string& auth_header, const http::Request& main,
                     const std::string& pr_url) {
  // Each task writes only its own pair of fields, so the two need no lock, and each pair ends with
  // either a value or an exception. A non-2xx answer returned by the send is still a value in
  // `main`; the callers check its status.
  Joined joined;
  issues::run_together({
      [&] {
        // Catching here keeps a failure of one request from disturbing the other and leaves the
        // choice to the caller: the detail ignores a statistics error, the file list rethrows it.
        try {
          joined.main = frame.send_with_retry(main);
        } catch (...) {
          joined.main_error = std::current_exception();
        }
      },
      [&] {
        try {
          joined.stats = bitbucket::bitbucket_fetch_paginated<BitbucketDiffStatEntry>(
              frame, pr_url + "/diffstat?pagelen=100", auth_header);
        } catch (...) {
          joined.stats_error = std::current_exception();
        }
      },
  });
  return joined;
}

}  // namespace

PullRequestDetail BitbucketForge::get_pull_request_detail(int64_t number) const {
  const std::string url = pulls_url() + "/" + std::to_string(number);
  Joined joined = with_diffstat(frame_, auth_header_, get(url), url);
  // Past this line `joined.main` holds a response, so it may be dereferenced; a refused one is
  // then logged and thrown by `bb_request`.
  if (joined.main_error) std::rethrow_exception(joined.main_error);
  BitbucketPRDetail pr = bb_request<BitbucketPRDetail>(*joined.main);
  // The statistics are a side request: a failed page leaves the counts at 0.
  return bitbucket_detail(std::move(pr), joined.stats);
}

// The statistics decide which files appear and in what order; the diff only adds patches. A
// section of the diff whose path has no entry is ignored.
std::vector<PullRequestFile> bitbucket_files(std::vector<BitbucketDiffStatEntry> stats, std::string_view diff) {
  std::map<std::string, std::string> patches;
  for (auto& [path, patch] : BitbucketForge::split_diff_by_file(diff)) patches[path] = std::move(patch);
  std::vector<PullRequestFile> out;
  out.reserve(stats.size());
  for (auto& e : stats) {
    PullRequestFile f;
    // A removed file has no new side, so its old path is used. That matches the diff as well,
    // whose header names the file on both sides.
    f.path = e.new_ ? e.new_->path : e.old ? e.old->path : std::string();
    // Statuses outside the three named ones are reported as "modified".
    f.status = e.status == "added" || e.status == "removed" || e.status == "renamed" ? e.status : "modified";
    if (f.status == "renamed" && e.old) f.previous_path = e.old->path;
    // The patch is copied, so several entries with the same path each receive it. A file without a
    // section keeps the record's default.
    if (auto it = patches.find(f.path); it != patches.end()) f.patch = it->second;
    f.additions = e.lines_added.value_or(0);
    f.deletions = e.lines_removed.value_or(0);
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<PullRequestFile> BitbucketForge::list_pull_request_files(int64_t number) const {
  const std::string url = pulls_url() + "/" + std::to_string(number);
  http::Request diff = get(url + "/diff");
  diff.headers.emplace_back("Accept", "text/plain");
  // Here the main request is the diff itself, not the pull request.
  Joined joined = with_diffstat(frame_, auth_header_, diff, url);
  if (joined.main_error) std::rethrow_exception(joined.main_error);
  // Without statistics there is no file list to return, so their failure is thrown. If both
  // requests failed, the diff's error is the one reported.
  if (joined.stats_error) std::rethrow_exception(joined.stats_error);

  // A diff that is not there leaves every file without a patch.
  return bitbucket_files(std::move(*joined.stats), joined.main->ok() ? joined.main->body : std::string());
}

std::string BitbucketForge::get_authenticated_username() const {
  auto user = bb_request<BbUser>(frame_.send_with_retry(get(bitbucket::api_base() + "/user")));
  if (user.nickname) return std::move(*user.nickname);
  if (user.username) return std::move(*user.username);
  return "unknown";
}

namespace {

// A stopped build counts as "error", apart from the "failure" of one that ran and failed. Unknown
// states become "neutral", so a new word from the server does not break the listing.
std::string status_word(std::string_view state) {
  if (state == "SUCCESSFUL") return "success";
  if (state == "FAILED") return "failure";
  if (state == "INPROGRESS") return "pending";
  if (state == "STOPPED") return "error";
  return "neutral";
}

}  // namespace

// Gives one check per status in the order received; statuses sharing a name are not merged.
std::vector<CheckStatus> bitbucket_checks(std::vector<BitbucketStatus> statuses) {
  std::vector<CheckStatus> out;
  out.reserve(statuses.size());
  for (auto& s : statuses)
    out.push_back({std::nullopt, std::move(s.name), status_word(s.state), std::move(s.url), std::move(s.description)});
  return out;
}

// Gathers all pages before mapping, so a failure on a later page throws instead of returning a
// partial list.
std::vector<CheckStatus> BitbucketForge::list_checks(const std::string& sha) const {
  return bitbucket_checks(bitbucket::bitbucket_fetch_paginated<BitbucketStatus>(
      frame_, repo_url() + "/commit/" + segment(sha, "commit SHA") + "/statuses?pagelen=100", auth_header_));
}

// Sends nothing and throws for whatever id is given.
std::string BitbucketForge::get_check_log(const std::string&) const {
  throw Error::forge("Build logs are not available via Bitbucket commit statuses. Check the build URL for details.");
}

ReviewComment bitbucket_comment(BitbucketComment c) {
  ReviewComment r;
  r.id = std::to_string(c.id);
  // The user is optional in the answer, as are both names. The display name is not consulted, so a
  // user with only that appears as "unknown".
  if (c.user && c.user->nickname) r.author = std::move(*c.user->nickname);
  else if (c.user && c.user->username) r.author = std::move(*c.user->username);
  else r.author = "unknown";
  if (c.user && c.user->links && c.user->links->avatar) r.author_avatar_url = std::move(c.user->links->avatar->href);
  r.body = c.content.raw.value_or("");
  r.body_html = std::move(c.content.html);
  r.created_at = std::move(c.created_on);
  r.updated_at = std::move(c.updated_on);
  return r;
}

// Works in three steps: record who answers whom, file each reply under the top of its chain, then
// build one thread per top-level comment.
std::vector<ReviewThread> bitbucket_threads(std::vector<BitbucketComment> comments) {
  // Filled completely before replies are placed, because a reply may be listed before its parent
  // and the next loop moves the comments away.
  std::unordered_map<int64_t, int64_t> parent_of;
  for (const auto& c : comments)
    if (c.parent) parent_of[c.id] = c.parent->id;

  std::unordered_map<int64_t, std::vector<BitbucketComment>> replies;
  std::vector<BitbucketComment> roots;
  std::unordered_set<int64_t> visited;
  for (auto& c : comments) {
    if (!c.parent) {
      roots.push_back(std::move(c));
      continue;
    }
    // The answer is outside input: a chain of parents may come back to where it started.
    visited.clear();
    visited.insert(c.id);
    int64_t root = c.parent->id;
    bool circular = false;
    // Climbs until an id has no recorded parent. With 2 answering 1 and 3 answering 2, comment 3
    // starts at 2, moves to 1 and stops there, so it is filed under 1.
    for (auto it = parent_of.find(root); it != parent_of.end(); it = parent_of.find(root)) {
      // With 5 answering 6 and 6 answering 5, comment 5 climbs to 6 and back to 5, which is
      // already in the set. Without this test the loop would not end.
      if (!visited.insert(root).second) {
        circular = true;
        break;
      }
      root = it->second;
    }
    // The top id may belong to a comment that was not fetched; its replies are filed here, but no
    // root below picks them up.
    if (!circular) replies[root].push_back(std::move(c));
  }

  std::vector<ReviewThread> threads;
  threads.reserve(roots.size());
  for (auto& r : roots) {
    ReviewThread t;
    t.id = std::to_string(r.id);
    // Resolution and position come from the top-level comment alone; those of replies are not
    // read. A missing flag means unresolved.
    t.resolved = r.resolved.value_or(false);
    if (r.inline_) {
      t.path = r.inline_->path;
      t.line = r.inline_->to;
      t.original_line = r.inline_->from;
    }
    std::vector<BitbucketComment> list;
    const int64_t root_id = r.id;
    list.push_back(std::move(r));
    if (auto it = replies.find(root_id); it != replies.end()) {
      for (auto& reply : it->second) list.push_back(std::move(reply));
      // The replies have been moved from, so the entry is removed; a second root with the same id
      // would otherwise receive emptied comments.
      replies.erase(it);
    }
    // Timestamps are compared as text, which follows time only while they share one format and
    // offset. The sort is stable, so equal stamps keep their fetch order. The root is sorted along
    // with its replies.
    std::stable_sort(list.begin(), list.end(),
                     [](const BitbucketComment& a, const BitbucketComment& b) { return a.created_on < b.created_on; });
    for (auto& c : list) t.comments.push_back(bitbucket_comment(std::move(c)));
    threads.push_back(std::move(t));
  }
  return threads;
}

int64_t parse_bitbucket_id(std::string_view text, std::string_view error) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw Error::forge(std::string(error));
  // `std::from_chars` accepts '-' but not '+', so the text is rebuilt with only a minus sign: "+7"
  // is parsed as "7".
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // Catches what the digit test cannot: "9223372036854775808" is all digits but one past the
  // 64-bit maximum.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) throw Error::forge(std::string(error));
  return value;
}

http::Request BitbucketForge::with_method(std::string method, std::string url) const {
  http::Request request = get(std::move(url));
  request.method = std::move(method);
  return request;
}

std::vector<ReviewThread> BitbucketForge::list_review_threads(int64_t number) const {
  auto comments = bitbucket::bitbucket_fetch_paginated<BitbucketComment>(
      frame_, pull_url(number) + "/comments?pagelen=100", auth_header_);
  logger()->info("Bitbucket list_review_threads: PR#{}, total_comments={}", number, comments.size());
  // Empties `comments`, which is why their number is logged beforehand.
  auto threads = bitbucket_threads(std::move(comments));
  logger()->info("Bitbucket list_review_threads: PR#{}, threads={}", number, threads.size());
  return threads;
}

void BitbucketForge::resolve_thread(int64_t number, const std::string& thread_id) const {
  // Parsing comes first, so a malformed id throws before anything is sent. Only the number reaches
  // the address, in its plain form: "007" becomes 7.
  const int64_t id = parse_bitbucket_id(thread_id, "Invalid thread ID");
  frame_.send_expecting_ok(bb_post(pull_url(number) + "/comments/" + std::to_string(id) + "/resolve"));
}

void BitbucketForge::unresolve_thread(int64_t number, const std::string& thread_id) const {
  const int64_t id = parse_bitbucket_id(thread_id, "Invalid thread ID");
  // Undoes `resolve_thread` by deleting at the address that method posts to.
  frame_.send_expecting_ok(with_method("DELETE", pull_url(number) + "/comments/" + std::to_string(id) + "/resolve"));
}

ReviewThread BitbucketForge::create_review_comment(int64_t number, const std::string&,
                                                   const CreateReviewComment& comment) const {
  http::Request request = bb_post(pull_url(number) + "/comments");
  // In these braces, a list whose entries are all pairs starting with a string becomes a JSON
  // object. The doubled braces around a single pair are needed; with one pair of braces it would
  // become an array.
  issues::set_json_body(request, codec::Json{{"content", {{"raw", comment.body}}},
                                             {"inline", {{"path", comment.path}, {"to", comment.line}}}});
  // Sent without the retries used for reads, as repeating a POST could create the comment twice.
  auto created = bb_request<BitbucketComment>(frame_.send(request));
  ReviewThread t;
  t.id = std::to_string(created.id);
  // Position and side are taken from the request, not read back from the answer. `created` is
  // moved last, after its id has been read.
  t.path = comment.path;
  t.line = comment.line;
  t.side = comment.side;
  t.comments.push_back(bitbucket_comment(std::move(created)));
  return t;
}

ReviewComment BitbucketForge::reply_to_thread(int64_t number, const std::string& thread_id,
                                              const std::string& body) const {
  // A thread's id is that of its top-level comment, as set in `bitbucket_threads`, so it can serve
  // directly as the parent.
  const int64_t parent = parse_bitbucket_id(thread_id, "Invalid thread ID");
  http::Request request = bb_post(pull_url(number) + "/comments");
  issues::set_json_body(request, codec::Json{{"content", {{"raw", body}}}, {"parent", {{"id", parent}}}});
  return bitbucket_comment(bb_request<BitbucketComment>(frame_.send(request)));
}

// The thread id is not used, since the comment's own id is enough to address it.
ReviewComment BitbucketForge::edit_comment(int64_t number, const std::string&, const std::string& comment_id,
                                           const std::string& body) const {
  const int64_t id = parse_bitbucket_id(comment_id, "Invalid comment ID");
  http::Request request = with_method("PUT", pull_url(number) + "/comments/" + std::to_string(id));
  issues::set_json_body(request, codec::Json{{"content", {{"raw", body}}}});
  return bitbucket_comment(bb_request<BitbucketComment>(frame_.send(request)));
}

PullRequestInfo BitbucketForge::create_pull_request(const CreatePullRequest& pr) const {
  http::Request request = bb_post(pulls_url());
  issues::set_json_body(request, codec::Json{{"title", pr.title},
                                             {"description", pr.body},
                                             {"source", {{"branch", {{"name", pr.head}}}}},
                                             {"destination", {{"branch", {{"name", pr.base}}}}}});
  return bb_request<BitbucketPR>(frame_.send(request)).into_info();
}

void BitbucketForge::approve_pull_request(int64_t number) const {
  frame_.send_expecting_ok(bb_post(pull_url(number) + "/approve"));
}

void BitbucketForge::request_changes(int64_t number, const std::string& body) const {
  http::Request request = bb_post(pull_url(number) + "/comments");
  // The heading is always present, so the comment has text even when `body` is empty.
  issues::set_json_body(request, codec::Json{{"content", {{"raw", "**Changes Requested**\n\n" + body}}}});
  frame_.send_expecting_ok(request);
}

void BitbucketForge::merge_pull_request(int64_t number, std::optional<bool> squash,
                                        std::optional<bool> delete_branch) const {
  http::Request request = bb_post(pull_url(number) + "/merge");
  // These conditions test whether an option was given, not its value. A `squash` of false still
  // sends "merge_commit" and a `delete_branch` of false is sent as false; an option left out is
  // not mentioned, and with neither given the request has no JSON body.
  if (squash || delete_branch) {
    codec::Json body = codec::Json::object();
    if (delete_branch) body["close_source_branch"] = *delete_branch;
    if (squash) body["merge_strategy"] = *squash ? "squash" : "merge_commit";
    issues::set_json_body(request, body);
  }
  http::Response response = frame_.send(request);
  // Builds the error from the message inside the answer, which tells the user why the merge was
  // refused, and skips the logging done by `bb_request`. A successful answer is not decoded.
  if (!response.ok()) throw frame_.refusal(response, bitbucket::bitbucket_friendly_error(response.body));
}

}  // namespace vornelith::forge
