/*
 * Lists repositories, creates one, or lists the workspaces of a GitHub, GitLab or Bitbucket
 * account over each provider's web API. The three dispatchers at the end pick the provider from
 * the forge type and call its namespace. Each of those functions builds a short-lived client from
 * the credentials it is given, sends its requests through the client's frame, and turns the
 * decoded answers into the shared forge types. No state outlives a call. GitHub and GitLab do
 * their own paging, while Bitbucket without a chosen workspace is merged, sorted and paged here.
 */
#include "forge/accounts.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "forge/bitbucket.hpp"
#include "forge/github.hpp"
#include "forge/gitlab.hpp"
#include "issues/transport.hpp"

namespace vornelith::forge {

namespace {

// Keeps an empty search from reaching the forge as an empty search term, which would select
// another address than the plain listing.
bool given(const std::optional<std::string>& search) { return search && !search->empty(); }

std::string page_text(uint32_t page) { return std::to_string(page); }

// The workspace and its personal flag count only together.
std::optional<std::pair<std::string, bool>> chosen_workspace(const ForgeRepoQuery& q) {
  // A workspace without its flag is treated as no workspace at all, since the flag decides which
  // address the GitHub and GitLab listings ask.
  if (!q.workspace || !q.workspace_is_personal) return std::nullopt;
  return std::make_pair(*q.workspace, *q.workspace_is_personal);
}

// Takes the vector by value because each element is consumed by its conversion; the order the
// provider gave is kept.
template <class T>
std::vector<ForgeRepo> into_forge_repos(std::vector<T> repos) {
  std::vector<ForgeRepo> out;
  out.reserve(repos.size());
  for (auto& r : repos) out.push_back(std::move(r).into_forge_repo());
  return out;
}

}  // namespace

namespace github {

// The address depends on two choices, workspace and search. The plain listings take no search term
// here, so a search goes to the search address instead, narrowed by an owner qualifier.
std::vector<ForgeRepo> github_list_repos(const ForgeRepoQuery& q) {
  const GitHubForge gh(q.hostname, "", "", q.token);
  const std::string page = page_text(q.page);
  const auto workspace = chosen_workspace(q);
  std::string path;
  // Tested first, because the two workspace branches below would drop the search. Searching "api"
  // in the organisation "acme", page 2, gives
  // "/search/repositories?q=api+org:acme&sort=updated&per_page=50&page=2". The "+" and ":" stay
  // outside the encoding so that they still separate the terms and mark the qualifier.
  if (workspace && given(q.search)) {
    path = "/search/repositories?q=" + http::percent_encode(*q.search) + "+" + (workspace->second ? "user" : "org") +
           ":" + http::percent_encode(workspace->first) + "&sort=updated&per_page=50&page=" + page;
  } else if (workspace && workspace->second) {
    // The workspace's name is not needed here: the token already says whose repositories are
    // meant, and the affiliation leaves out those owned by others.
    path = "/user/repos?sort=updated&per_page=50&page=" + page + "&affiliation=owner";
  } else if (workspace) {
    path = "/orgs/" + segment(workspace->first, "organization") + "/repos?type=all&sort=updated&per_page=50&page=" + page;
  } else if (given(q.search)) {
    // Without a workspace the search is tied to the token's own account; otherwise it would run
    // over all of GitHub.
    path = "/search/repositories?q=" + http::percent_encode(*q.search) + "+user:@me&sort=updated&per_page=50&page=" +
           page;
  } else {
    path = "/user/repos?sort=updated&per_page=50&page=" + page + "&affiliation=owner,collaborator,organization_member";
  }
  const http::Request request = gh.gh_get(gh.base_url() + path);
  // The search address answers with an object holding the repositories in "items", the listings
  // with a bare array, so the path chosen above also decides the type to decode.
  if (path.starts_with("/search/"))
    return into_forge_repos(gh.frame().fetch<GitHubSearchResult>(request).items);
  return into_forge_repos(gh.frame().fetch<std::vector<GitHubRepo>>(request));
}

// The personal flag wins over an organisation given along with it. With neither, the call throws
// before any request is sent.
CreatedRepository github_create_repo(const std::string& hostname, const std::string& token,
                                     const CreateRepository& request) {
  const GitHubForge gh(hostname, "", "", token);
  std::string url;
  if (request.is_personal) url = gh.base_url() + "/user/repos";
  else if (request.organization) url = gh.base_url() + "/orgs/" + segment(*request.organization, "organization") + "/repos";
  else throw Error::invalid_operation("Organization is required for non-personal repositories");
  // With auto_init false the repository starts without a commit, so existing history can be pushed
  // to it as it is.
  codec::Json body = {{"name", request.name}, {"private", request.private_}, {"auto_init", false}};
  // An absent description is left out of the body rather than sent as null.
  if (request.description) body["description"] = *request.description;
  http::Request post = gh.gh_post(std::move(url));
  issues::set_json_body(post, body);
  const http::Response response = gh.frame().send(post);
  if (!response.ok()) throw gh.frame().refusal(response, github_friendly_error(response.body));
  auto repo = gh.frame().decode_as<GitHubRepo>(response.body, "GitHub repo response");
  return {std::move(repo.clone_url), std::move(repo.full_name),
          repo.default_branch ? std::move(*repo.default_branch) : "main"};
}

std::vector<ForgeWorkspace> github_list_workspaces(const std::string& hostname, const std::string& token) {
  const GitHubForge gh(hostname, "", "", token);
  const Frame& frame = gh.frame();
  // This read is the one that must succeed: the account's login is the first entry, and an error
  // here leaves the function, unlike in the two reads below.
  auto user = frame.decode_as<GitHubUser>(frame.expect_ok(frame.send(gh.gh_get(gh.base_url() + "/user"))), "GitHub user");
  std::vector<ForgeWorkspace> out{{user.login, user.login, true}};
  // Seeded with the account's own login, so a repository the user owns cannot add the personal
  // namespace a second time as an organisation.
  std::unordered_set<std::string> taken{user.login};
  auto add = [&](const std::string& login) {
    if (taken.insert(login).second) out.push_back({login, login, false});
  };
  // Both further reads are best effort: an account may not be allowed to list its organisations.
  const auto read = [&](const std::string& path) -> std::optional<http::Response> {
    try {
      return frame.send(gh.gh_get(gh.base_url() + path));
    } catch (const Error&) {
      // Only a thrown Error becomes an absent answer; the caller then goes on with the entries
      // gathered so far.
      return std::nullopt;
    }
  };
  if (auto orgs = read("/user/orgs?per_page=100"); orgs && orgs->ok()) {
    auto list = frame.read_quietly<std::vector<GitHubOrg>>({orgs, std::nullopt});
    if (list) {
      for (const auto& org : *list) add(org.login);
    }
  }
  // The owners of repositories reached through membership fill in organisations the first listing
  // did not give. Many repositories share an owner, so "add" keeps the first and skips the rest:
  // owners acme, acme, beta add two entries at most.
  if (auto repos = read("/user/repos?affiliation=organization_member&per_page=100&sort=updated")) {
    if (auto list = frame.read_quietly<std::vector<GitHubRepo>>({repos, std::nullopt})) {
      for (const auto& repo : *list) add(repo.owner.login);
    }
  }
  return out;
}

}  // namespace github

namespace gitlab {

// A group has its own project listing. A personal workspace becomes "owned" and no workspace
// becomes "membership", both on the token's account, so the personal workspace's name is not sent.
std::vector<ForgeRepo> gitlab_list_repos(const ForgeRepoQuery& q) {
  const GitLabForge gl(q.hostname, "", "", q.token, q.is_oauth);
  const std::string page = page_text(q.page);
  const auto workspace = chosen_workspace(q);
  std::string path;
  if (workspace && !workspace->second)
    path = "/groups/" + segment(workspace->first, "group") + "/projects?order_by=updated_at&per_page=50&page=" + page;
  else if (workspace)
    path = "/projects?owned=true&order_by=updated_at&per_page=50&page=" + page;
  else
    path = "/projects?membership=true&order_by=updated_at&per_page=50&page=" + page;
  // Can be appended with "&" because each path above already carries a query.
  if (given(q.search)) path += "&search=" + http::percent_encode(*q.search);
  return into_forge_repos(gl.frame().fetch<std::vector<GitLabProject>>(gl.gl_get(gl.base_url() + path)));
}

// The project lands in the token's own namespace unless the body names another by its number. An
// organisation is therefore first looked up as a namespace, and ignored when the personal flag is
// set.
CreatedRepository gitlab_create_repo(const std::string& hostname, const std::string& token, bool is_oauth,
                                     const CreateRepository& request) {
  const GitLabForge gl(hostname, "", "", token, is_oauth);
  const Frame& frame = gl.frame();
  codec::Json body = {{"name", request.name}, {"visibility", request.private_ ? "private" : "public"}};
  if (request.description) body["description"] = *request.description;
  if (request.organization && !request.is_personal) {
    const std::string& org = *request.organization;
    const http::Response found =
        frame.send(gl.gl_get(gl.base_url() + "/namespaces?search=" + http::percent_encode(org)));
    // A search the account may not make leaves the project in its own namespace.
    if (found.ok()) {
      std::optional<int64_t> id;
      try {
        // The search may also return namespaces that merely resemble the text, so the path must
        // match exactly, case included: for "dev" an entry "devops" is passed over.
        for (const auto& ns : codec::from_json_text<std::vector<GitLabNs>>(found.body)) {
          if (ns.path == org) {
            id = ns.id;
            break;
          }
        }
      } catch (const std::exception&) {
      }
      // An answer that cannot be parsed ends here too, as it leaves the id unset. The throw comes
      // before the project is posted, so nothing is created in the wrong namespace.
      if (!id) throw frame.forge_error(fmt::format("GitLab namespace '{}' not found", org));
      body["namespace_id"] = *id;
    }
  }
  http::Request post = gl.gl_post(gl.base_url() + "/projects");
  issues::set_json_body(post, body);
  const http::Response response = frame.send(post);
  if (!response.ok()) throw frame.refusal(response, gitlab_friendly_error(response.body));
  auto project = frame.decode_as<GitLabProject>(response.body, "GitLab project response");
  return {std::move(project.http_url_to_repo), std::move(project.path_with_namespace),
          project.default_branch ? std::move(*project.default_branch) : "main"};
}

std::vector<ForgeWorkspace> gitlab_list_workspaces(const std::string& hostname, const std::string& token,
                                                   bool is_oauth) {
  const GitLabForge gl(hostname, "", "", token, is_oauth);
  const Frame& frame = gl.frame();
  auto user = frame.decode_as<GitLabUser>(frame.expect_ok(frame.send(gl.gl_get(gl.base_url() + "/user"))), "GitLab user");
  // The user name serves as both slug and display name. Groups follow with their path as the slug,
  // the value the creation above compares with a namespace's path.
  std::vector<ForgeWorkspace> out{{user.username, user.username, true}};
  // Not being answered fails the call; a refusal or an odd answer leaves the account alone.
  const http::Response groups = frame.send(gl.gl_get(gl.base_url() + "/groups?min_access_level=10&per_page=100"));
  if (auto list = frame.read_quietly<std::vector<GitLabGroup>>({groups, std::nullopt})) {
    for (auto& g : *list) out.push_back({std::move(g.path), std::move(g.name), false});
  }
  return out;
}

}  // namespace gitlab

namespace bitbucket {

namespace {

auto logger() { return log::get("vornelith::forge::bitbucket"); }

// A client for the account's requests: its frame keeps the credentials out of every text.
BitbucketForge account_client(const std::optional<std::string>& username, const std::string& token) {
  // A missing user name is passed as the empty text.
  return BitbucketForge("", "", "", username.value_or(""), token, false);
}

// Sets the Authorization header alone; a request with a body gets it afterwards through
// set_json_body.
http::Request authorized(const BitbucketForge& bb, std::string method, std::string url) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {{"Authorization", bb.auth_header()}};
  return request;
}

// Finds a display name and does not let a failed lookup spoil the workspace list. An answered
// lookup gives the detail's name or else the slug; a failed one is logged and gives the summary's
// name or else the slug.
std::string bitbucket_fetch_workspace_detail(const BitbucketForge& bb, const BitbucketWorkspaceSummary& summary) {
  try {
    auto detail = bb.frame().fetch<BitbucketWorkspaceDetail>(
        authorized(bb, "GET", api_base() + "/workspaces/" + segment(summary.slug, "workspace")));
    return detail.name ? *detail.name : summary.slug;
  } catch (const Error& e) {
    logger()->warn("Bitbucket workspace detail lookup failed for {}: {}", summary.slug, e.message());
    return summary.name ? *summary.name : summary.slug;
  }
}

// Reads one workspace from its first page until `needed` repositories are gathered or no further
// page is announced. With 100 needed and full pages of 50 that is two requests; with 0 needed,
// none.
std::vector<BitbucketRepoItem> bitbucket_fetch_workspace_repos(const BitbucketForge& bb, const std::string& slug,
                                                               uint64_t needed,
                                                               const std::optional<std::string>& search) {
  std::vector<BitbucketRepoItem> out;
  // Pages are asked for by number, never through a "next" link.
  for (uint32_t page = 1; out.size() < needed; ++page) {
    auto fetched = bitbucket_fetch_page<BitbucketRepoItem>(bb.frame(), bitbucket_workspace_repos_url(slug, page, search),
                                                           bb.auth_header());
    for (auto& v : fetched.values) out.push_back(std::move(v));
    // The second test stops the page number from wrapping round to 0 and starting over.
    if (!fetched.next || page == UINT32_MAX) break;
  }
  // The last page may overshoot, so the surplus is cut off.
  if (out.size() > needed) out.resize(needed);
  return out;
}

}  // namespace

// Each space becomes its own "-" and other characters are only lower-cased: "My  Repo" with two
// spaces gives "my--repo".
std::string repository_slug(std::string_view name) {
  std::string slug = utf8::to_lower(name);
  std::replace(slug.begin(), slug.end(), ' ', '-');
  return slug;
}

std::vector<ForgeWorkspace> bitbucket_list_workspaces(const std::optional<std::string>& username, const std::string&,
                                                      const std::string& token) {
  const BitbucketForge bb = account_client(username, token);
  // An error in this listing ends the call, whereas one in the name lookups below costs only the
  // better name.
  auto access = bitbucket_fetch_paginated<BitbucketWorkspaceAccess>(bb.frame(), api_base() + "/user/workspaces?pagelen=100",
                                                                    bb.auth_header());
  std::vector<ForgeWorkspace> out;
  std::unordered_set<std::string> taken;
  for (const auto& entry : access) {
    if (!taken.insert(entry.workspace.slug).second) continue;
    out.push_back({entry.workspace.slug, bitbucket_fetch_workspace_detail(bb, entry.workspace), false});
  }
  return out;
}

std::vector<ForgeRepo> bitbucket_list_repos(const ForgeRepoQuery& q) {
  const BitbucketForge bb = account_client(q.username, q.token);
  // Here the workspace alone is enough, without its personal flag, and Bitbucket does the paging:
  // the page number is passed on and one request is sent.
  if (q.workspace) {
    auto page = bitbucket_fetch_page<BitbucketRepoItem>(bb.frame(), bitbucket_workspace_repos_url(*q.workspace, q.page, q.search),
                                                        bb.auth_header());
    return into_forge_repos(std::move(page.values));
  }
  // Every workspace merged: each gives its first page-times-50, the newest come first.
  const auto workspaces = bitbucket_list_workspaces(q.username, q.hostname, q.token);
  // A repository on the requested page can stand no lower in its own workspace than in the merged
  // order, so this many from each suffice when each lists its newest first. Page 3 takes up to 150
  // from every workspace, so later pages cost more requests. The cast comes first so that the
  // product cannot overflow 32 bits.
  const uint64_t needed = static_cast<uint64_t>(q.page) * kRepoPageSize;
  std::unordered_set<std::string> taken;
  std::vector<ForgeRepo> merged;
  for (const auto& ws : workspaces) {
    if (needed == 0) break;
    for (auto& item : bitbucket_fetch_workspace_repos(bb, ws.slug, needed, q.search)) {
      // The full name identifies a repository across workspaces; the first one met is kept.
      if (!taken.insert(item.full_name).second) continue;
      merged.push_back(std::move(item).into_forge_repo());
    }
  }
  // Stable, so repositories updated at the same time keep the order in which they were gathered,
  // and pages cut from the same data agree.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const ForgeRepo& a, const ForgeRepo& b) { return a.updated_at > b.updated_at; });
  // Page 3 skips 100 and ends at 150, or at the end of the list if that comes sooner. Page 0
  // gathered nothing above and so gives an empty result.
  const uint64_t skip = q.page == 0 ? 0 : static_cast<uint64_t>(q.page - 1) * kRepoPageSize;
  // Must precede the iterator arithmetic below, which may not go past the end of the list.
  if (skip >= merged.size()) return {};
  const uint64_t end = std::min<uint64_t>(merged.size(), skip + kRepoPageSize);
  return {std::make_move_iterator(merged.begin() + static_cast<std::ptrdiff_t>(skip)),
          std::make_move_iterator(merged.begin() + static_cast<std::ptrdiff_t>(end))};
}

// Needs a workspace, as every Bitbucket repository belongs to one; the personal flag is not looked
// at. Workspace and slug go into the address, while the body carries the name as it was given.
CreatedRepository bitbucket_create_repo(const std::optional<std::string>& username, const std::string& token,
                                        const CreateRepository& request) {
  std::string workspace = request.organization.value_or("");
  // Takes an unsigned char because std::isspace is undefined for negative values, which a plain
  // char may hold for bytes outside ASCII.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  workspace.erase(workspace.begin(), std::find_if_not(workspace.begin(), workspace.end(), blank));
  // base() turns the reverse position into the one just after the last character kept: " team "
  // becomes "team". A text of blanks is already empty by now and stays so.
  workspace.erase(std::find_if_not(workspace.rbegin(), workspace.rend(), blank).base(), workspace.end());
  if (workspace.empty())
    throw Error::invalid_operation("Select a Bitbucket workspace before creating a repository.");
  const BitbucketForge bb = account_client(username, token);
  codec::Json body = {{"scm", "git"}, {"is_private", request.private_}, {"name", request.name}};
  if (request.description) body["description"] = *request.description;
  // The project key is used for Bitbucket alone; the other two providers' creation calls do not
  // read it.
  if (request.project_key) body["project"] = {{"key", *request.project_key}};
  http::Request post = authorized(bb, "POST", api_base() + "/repositories/" + segment(workspace, "workspace") + "/" +
                                                  segment(repository_slug(request.name), "repository slug"));
  issues::set_json_body(post, body);
  const http::Response response = bb.frame().send(post);
  if (!response.ok()) throw bb.frame().refusal(response, bitbucket_friendly_error(response.body));
  // Goes through the same conversion as the listings, so a new repository's clone address and
  // default branch are derived as they are for a listed one.
  ForgeRepo repo = bb.frame().decode_as<BitbucketRepoItem>(response.body, "Bitbucket repo response").into_forge_repo();
  return {std::move(repo.clone_url), std::move(repo.full_name), std::move(repo.default_branch)};
}

}  // namespace bitbucket

std::vector<ForgeRepo> list_repos_for_forge(const ForgeRepoQuery& query) {
  // Bitbucket leaves the switch and is served by the return after it, so every path returns a
  // value while the compiler can still warn about a forge type without a case. The two dispatchers
  // below do the same.
  switch (query.forge_type) {
    case ForgeType::GitHub:
      return github::github_list_repos(query);
    case ForgeType::GitLab:
      return gitlab::gitlab_list_repos(query);
    case ForgeType::Bitbucket:
      break;
  }
  return bitbucket::bitbucket_list_repos(query);
}

// Each provider receives only what it uses: the host goes to GitHub and GitLab, the OAuth flag to
// GitLab, the user name to Bitbucket.
CreatedRepository create_repo_for_forge(ForgeType forge_type, const std::string& hostname, const std::string& token,
                                        const std::optional<std::string>& username, bool is_oauth,
                                        const CreateRepository& request) {
  switch (forge_type) {
    case ForgeType::GitHub:
      return github::github_create_repo(hostname, token, request);
    case ForgeType::GitLab:
      return gitlab::gitlab_create_repo(hostname, token, is_oauth, request);
    case ForgeType::Bitbucket:
      break;
  }
  return bitbucket::bitbucket_create_repo(username, token, request);
}

std::vector<ForgeWorkspace> list_workspaces_for_forge(ForgeType forge_type, const std::string& hostname,
                                                      const std::string& token,
                                                      const std::optional<std::string>& username, bool is_oauth) {
  switch (forge_type) {
    case ForgeType::GitHub:
      return github::github_list_workspaces(hostname, token);
    case ForgeType::GitLab:
      return gitlab::gitlab_list_workspaces(hostname, token, is_oauth);
    case ForgeType::Bitbucket:
      break;
  }
  return bitbucket::bitbucket_list_workspaces(username, hostname, token);
}

}  // namespace vornelith::forge
