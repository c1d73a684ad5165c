// An account's repositories, new repositories and workspaces on the three providers, against
// fakes that record every request.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forge/accounts.hpp"
#include "forge_fixture.hpp"

namespace vornelith::forge {
namespace {

using codec::Json;

// Drives repository listing, repository creation and workspace listing through the three free
// functions that take a forge type, with a local fake server standing in for each provider. A test
// registers answers on `fake_`, calls one function, then checks both the decoded result and the
// requests that were recorded. Answers are keyed by method and path without the query, while
// `targets()` keeps the query, so a changed parameter shows up there. Registering a key again
// replaces its answer, and several tests use that to move from a success to a failure. The static
// helpers build records in the providers' own JSON shapes.
class AccountsTest : public ForgeTest {
 protected:
  // Leaves workspace, workspace_is_personal and search unset, so a test that sets none of them
  // gets the plain account listing.
  ForgeRepoQuery query(ForgeType type, uint32_t page = 1) const {
    ForgeRepoQuery q;
    q.forge_type = type;
    q.hostname = host();
    q.token = kToken;
    q.username = "ana";
    q.page = page;
    return q;
  }
  // An empty `branch` writes default_branch as an explicit null rather than leaving the key out,
  // which is how the tests reach the fallback to "main". The default "dev" differs from that
  // fallback, so the two cannot be mistaken for each other.
  static Json gh_repo(const std::string& full_name, const char* owner, std::optional<std::string> branch = "dev") {
    Json j = {{"full_name", full_name}, {"name", "n"}, {"clone_url", "https://c/" + full_name}, {"private", true},
              {"updated_at", "t"}, {"owner", {{"login", owner}}}};
    j["default_branch"] = branch ? Json(*branch) : Json(nullptr);
    return j;
  }
  static Json gl_project(const char* path) {
    return {{"path_with_namespace", path}, {"name", "n"}, {"http_url_to_repo", std::string("https://gl/") + path},
            {"visibility", "private"}, {"last_activity_at", "t"}, {"namespace", {{"path", "g"}}}};
  }
  // The clone list is empty, and `updated` is free text that serves as the sort key, so strings
  // such as "2024-09" and "2024-05" are enough to fix an order.
  static Json bb_repo(const std::string& full_name, const std::string& updated) {
    return {{"full_name", full_name}, {"name", full_name}, {"is_private", true}, {"updated_on", updated},
            {"links", {{"html", {{"href", "https://bb/" + full_name}}}, {"clone", Json::array()}}}};
  }
  // Without `next` the key is absent, which ends a page walk.
  static Json page(Json values, std::optional<std::string> next = std::nullopt) {
    Json j = {{"values", std::move(values)}};
    if (next) j["next"] = *next;
    return j;
  }
  // The record sits one level down under "workspace". Leaving the name out lets a test see what is
  // shown when neither the list nor the lookup supplies one.
  static Json workspace(const char* slug, std::optional<std::string> name = std::nullopt) {
    Json w = {{"slug", slug}};
    if (name) w["name"] = *name;
    return {{"workspace", w}};
  }
  // Keeps the order of the listing, so comparing the result checks sorting as well as membership.
  std::vector<std::string> full_names(const std::vector<ForgeRepo>& repos) const {
    std::vector<std::string> out;
    for (const auto& r : repos) out.push_back(r.full_name);
    return out;
  }
};

// The address depends on three inputs together, so each row varies workspace, personal flag and
// search, and compares the whole target, including parameter order. The empty arrays are enough
// for most rows because the request is what matters here.
TEST_F(AccountsTest, GitHubListingTakesThePathOfTheFirstRowThatApplies) {
  fake_.json("GET /user/repos", Json::array({gh_repo("me/a", "me", std::nullopt)}));
  fake_.json("GET /orgs/acme%20co/repos", Json::array());
  fake_.json("GET /search/repositories", {{"items", Json::array({gh_repo("me/b", "me")})}});
  // The optionals keep "not given" apart from false and from an empty string, and the rows show
  // that these lead to different addresses.
  struct Case {
    std::optional<std::string> workspace;
    std::optional<bool> personal;
    std::optional<std::string> search;
    const char* target;
  };
  // A non-empty search wins over the other paths, and a single space counts as one, sent as %20.
  // Its scope is org:acme%20co when the flag is false, user:x when it is true, and user:@me when
  // it is unset, even though a workspace is given. An empty search is treated as none, so the
  // third row falls through to the owned repositories. The last row shows that the personal flag
  // without a workspace does not narrow the affiliation.
  const std::vector<Case> cases = {
      {"acme co", false, " ", "/search/repositories?q=%20+org:acme%20co&sort=updated&per_page=50&page=2"},
      {"x", true, "q/1", "/search/repositories?q=q%2F1+user:x&sort=updated&per_page=50&page=2"},
      {"x", true, "", "/user/repos?sort=updated&per_page=50&page=2&affiliation=owner"},
      {"acme co", false, std::nullopt, "/orgs/acme%20co/repos?type=all&sort=updated&per_page=50&page=2"},
      {"acme co", std::nullopt, "s", "/search/repositories?q=s+user:@me&sort=updated&per_page=50&page=2"},
      {std::nullopt, true, std::nullopt,
       "/user/repos?sort=updated&per_page=50&page=2&affiliation=owner,collaborator,organization_member"},
  };
  // A fresh query for each row keeps one row's optionals from leaking into the next. Page 2 is
  // used so that a page number that was dropped or fixed at 1 would be noticed.
  for (const auto& c : cases) {
    ForgeRepoQuery q = query(ForgeType::GitHub, 2);
    q.workspace = c.workspace;
    q.workspace_is_personal = c.personal;
    q.search = c.search;
    list_repos_for_forge(q);
    EXPECT_EQ(targets().back(), c.target);
  }
  // With no workspace the request goes to /user/repos, whose one record has a null default branch,
  // so "main" must come from the conversion. The owner is read from the nested login.
  auto repos = list_repos_for_forge(query(ForgeType::GitHub));
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0].default_branch, "main");
  EXPECT_EQ(repos[0].owner, "me");

  // A 401 while listing carries the code provider_auth and keeps the provider name and status
  // around the message. Creation reports the same answer differently: code "forge" and the bare
  // message.
  fake_.on("GET /user/repos", {401, {}, R"({"message":"Bad credentials"})"});
  auto refused = failure([&] { list_repos_for_forge(query(ForgeType::GitHub)); });
  EXPECT_EQ(refused.code, "provider_auth");
  EXPECT_EQ(refused.text, "GitHub error: Bad credentials (401)");
}

// The one query object is changed step by step, so each request differs from the last by the
// personal flag or the search, and page 3 must survive throughout.
TEST_F(AccountsTest, GitLabListingNarrowsToAGroupOrTheOwnedProjects) {
  fake_.json("GET /api/v4/groups/team%2Fa/projects", Json::array({gl_project("team/a/p")}));
  fake_.json("GET /api/v4/projects", Json::array({gl_project("me/p")}));
  ForgeRepoQuery q = query(ForgeType::GitLab, 3);
  // The slash has to be sent as %2F: the group path is one path segment, and a bare slash would
  // split it in two.
  q.workspace = "team/a";
  q.workspace_is_personal = false;
  q.search = "x y";
  EXPECT_EQ(full_names(list_repos_for_forge(q)), (std::vector<std::string>{"team/a/p"}));
  EXPECT_EQ(targets().back(), "/api/v4/groups/team%2Fa/projects?order_by=updated_at&per_page=50&page=3&search=x%20y");
  // The workspace is still "team/a" here, yet the group path is no longer used: true selects owned
  // projects, and the unset flag below selects projects by membership.
  q.workspace_is_personal = true;
  q.search.reset();
  list_repos_for_forge(q);
  EXPECT_EQ(targets().back(), "/api/v4/projects?owned=true&order_by=updated_at&per_page=50&page=3");
  q.workspace_is_personal.reset();
  list_repos_for_forge(q);
  EXPECT_EQ(targets().back(), "/api/v4/projects?membership=true&order_by=updated_at&per_page=50&page=3");
  // With this query the token travels in PRIVATE-TOKEN. The creation test further down passes true
  // as the fifth argument and gets a Bearer header instead.
  EXPECT_EQ(fake_.exchanges().back().header("PRIVATE-TOKEN"), kToken);
}

// Without a workspace the listing is assembled from several requests, then deduplicated, sorted
// and cut into pages of 50 locally. The data is built so that each of those steps changes the
// visible result.
TEST_F(AccountsTest, BitbucketListingMergesEveryWorkspaceNewestFirst) {
  fake_.json("GET /2.0/user/workspaces", page(Json::array({workspace("w1"), workspace("w2")})));
  fake_.json("GET /2.0/workspaces/w1", {{"name", "W1"}});
  fake_.json("GET /2.0/workspaces/w2", {{"name", "W2"}});
  // w1 holds 40 repositories over one page; w2 holds 20, one of them also listed by w1.
  Json w1 = Json::array(), w2 = Json::array();
  // Two repositories of w1 are newer than everything w2 owns and the other 38 are older, so a
  // correct merge has to interleave the workspaces: 2 from w1, 20 from w2, then 38 from w1.
  for (int i = 0; i < 40; ++i) w1.push_back(bb_repo("w1/r" + std::to_string(i), i < 2 ? "2024-09" : "2024-01"));
  for (int i = 0; i < 20; ++i) w2.push_back(bb_repo("w2/r" + std::to_string(i), "2024-05"));
  // The duplicate carries a far later time, so if w2's copy won, first[0].updated_at would read
  // "2030". The extra entry added next brings w2 back to 20 distinct names, 60 in total.
  w2[0] = bb_repo("w1/r0", "2030");
  w2.push_back(bb_repo("w2/extra", "2024-05"));
  fake_.json("GET /2.0/repositories/w1", page(w1));
  fake_.json("GET /2.0/repositories/w2", page(w2));

  // Page 0 gives an empty list. The workspaces are still looked up, but no repository request
  // follows.
  ForgeRepoQuery q = query(ForgeType::Bitbucket, 0);
  EXPECT_TRUE(list_repos_for_forge(q).empty());
  EXPECT_EQ(fake_.routes(), (std::vector<std::string>{"GET /2.0/user/workspaces", "GET /2.0/workspaces/w1",
                                                      "GET /2.0/workspaces/w2"}));

  q.page = 1;
  // 60 distinct repositories cut at 50 leave 10 for page 2, ending with w1/r39, the last of the
  // oldest group. Page 3 starts past the end and is empty rather than an error.
  auto first = list_repos_for_forge(q);
  ASSERT_EQ(first.size(), 50u);
  // The repeated full name stays w1's; equal times keep the workspace order.
  EXPECT_EQ(full_names({first.begin(), first.begin() + 4}),
            (std::vector<std::string>{"w1/r0", "w1/r1", "w2/r1", "w2/r2"}));
  EXPECT_EQ(first[0].updated_at, "2024-09");
  q.page = 2;
  auto second = list_repos_for_forge(q);
  EXPECT_EQ(second.size(), 10u);
  EXPECT_EQ(second.back().full_name, "w1/r39");
  q.page = 3;
  EXPECT_TRUE(list_repos_for_forge(q).empty());
  // Page 3 was asked for, yet the provider is sent page=1: in the merged listing the page number
  // applies to the local cut, not to the request.
  EXPECT_EQ(targets().back(), "/2.0/repositories/w2?sort=-updated_on&pagelen=50&page=1");

  // Naming a workspace turns the merge off. The page number now goes to the provider and the
  // answer is returned uncut, so the 40 records come back even for page 4, as the fake ignores the
  // query.
  q.workspace = "w1";
  q.page = 4;
  EXPECT_EQ(list_repos_for_forge(q).size(), 40u);
  EXPECT_EQ(targets().back(), "/2.0/repositories/w1?sort=-updated_on&pagelen=50&page=4");
}

// These checks must run before any request, because a creation that was sent cannot be taken back
// by a later refusal. The empty exchange list proves it.
TEST_F(AccountsTest, CreationRefusesWhatCannotBeMadeBeforeSendingAnything) {
  // The fields are positional: name, description, organisation, project key, private, personal.
  // Here personal is false and no organisation is given, which is the refused combination.
  CreateRepository personal_less{"app", std::nullopt, std::nullopt, std::nullopt, true, false};
  auto refused = failure([&] { create_repo_for_forge(ForgeType::GitHub, host(), kToken, {}, false, personal_less); });
  EXPECT_EQ(refused.code, "invalid_operation");
  EXPECT_EQ(refused.text, "Organization is required for non-personal repositories");
  // A workspace of spaces is refused like an empty one, which fits the trimming that the Bitbucket
  // creation test relies on.
  for (const char* blank : {"", "   "}) {
    CreateRepository r{"app", {}, std::string(blank), {}, true, false};
    EXPECT_EQ(failure([&] { create_repo_for_forge(ForgeType::Bitbucket, "", kToken, "ana", false, r); }).text,
              "Select a Bitbucket workspace before creating a repository.");
  }
  EXPECT_TRUE(fake_.exchanges().empty());
  // what() puts "Invalid operation: " in front, while the text compared above has no such prefix,
  // so the two strings must not be swapped in an assertion.
  Error e = Error::invalid_operation("Organization is required for non-personal repositories");
  EXPECT_EQ(std::string(e.what()), "Invalid operation: Organization is required for non-personal repositories");
}

// An organisation posts to /orgs/acme/repos, while personal = true posts to /user/repos. The
// refusals use the second path, so they leave the first answer alone.
TEST_F(AccountsTest, GitHubCreationPostsTheBodyInOrderAndReadsRefusalsAsTheirFriendlyText) {
  fake_.json("POST /orgs/acme/repos", gh_repo("acme/app", "acme", std::nullopt));
  auto created = create_repo_for_forge(ForgeType::GitHub, host(), kToken, {}, false,
                                       {"app", "d", "acme", std::nullopt, true, false});
  EXPECT_EQ(created.full_name, "acme/app");
  EXPECT_EQ(created.default_branch, "main");
  // Compared as text, so the key order is part of the check, and the description comes after the
  // fixed keys.
  EXPECT_EQ(fake_.exchanges().back().body, R"({"name":"app","private":true,"auto_init":false,"description":"d"})");

  fake_.on("POST /user/repos", {401, {}, R"({"message":"Bad credentials"})"});
  auto refused = failure([&] {
    create_repo_for_forge(ForgeType::GitHub, host(), kToken, {}, false, {"app", {}, {}, {}, false, true});
  });
  EXPECT_EQ(refused.code, "forge");
  EXPECT_EQ(refused.text, "Bad credentials");
  // An empty body has no message to show, so the text falls back to a general phrase with the
  // status.
  fake_.on("POST /user/repos", {422, {}, ""});
  EXPECT_EQ(failure([&] {
              create_repo_for_forge(ForgeType::GitHub, host(), kToken, {}, false, {"app", {}, {}, {}, false, true});
            }).text,
            "GitHub error: request failed (422)");
  // A success status alone is not enough: the array is valid JSON but not a repository record, so
  // decoding fails and the call reports it.
  fake_.on("POST /user/repos", {201, {}, "[]"});
  EXPECT_EQ(failure([&] {
              create_repo_for_forge(ForgeType::GitHub, host(), kToken, {}, false, {"app", {}, {}, {}, false, true});
            }).text,
            "Failed to parse GitHub repo response: error decoding response body");
}

// Creating in a group takes two requests: a namespace search, then the POST with the id it found.
TEST_F(AccountsTest, GitLabCreationLooksTheNamespaceUpByItsExactPath) {
  // The two paths differ only in case and the wrong one comes first. Taking the first hit, or
  // ignoring case, would give namespace_id 7 instead of 8.
  fake_.json("GET /api/v4/namespaces", Json::array({{{"id", 7}, {"path", "org"}}, {{"id", 8}, {"path", "Org"}}}));
  fake_.json("POST /api/v4/projects", gl_project("Org/app"));
  const CreateRepository in_org{"app", std::nullopt, "Org", std::nullopt, false, false};
  auto created = create_repo_for_forge(ForgeType::GitLab, host(), kToken, {}, false, in_org);
  EXPECT_EQ(created.clone_url, "https://gl/Org/app");
  EXPECT_EQ(fake_.exchanges().back().body, R"({"name":"app","visibility":"public","namespace_id":8})");

  fake_.json("GET /api/v4/namespaces", Json::array({{{"id", 7}, {"path", "org"}}}));
  // Counting from here shows that a missing namespace costs exactly one more request. Without a
  // match the call stops rather than creating the project somewhere else.
  const size_t before = fake_.exchanges().size();
  auto missing = failure([&] { create_repo_for_forge(ForgeType::GitLab, host(), kToken, {}, false, in_org); });
  EXPECT_EQ(missing.code, "forge");
  EXPECT_EQ(missing.text, "GitLab namespace 'Org' not found");
  EXPECT_EQ(fake_.exchanges().size(), before + 1);  // the search, no POST

  // A search the account may not make: created in its own namespace.
  fake_.on("GET /api/v4/namespaces", {403, {}, "{}"});
  create_repo_for_forge(ForgeType::GitLab, host(), kToken, {}, true, in_org);
  EXPECT_EQ(fake_.exchanges().back().body, R"({"name":"app","visibility":"public"})");
  EXPECT_EQ(fake_.exchanges().back().header("Authorization"), std::string("Bearer ") + kToken);
}

// The address uses the slug "my-new-repo" and the workspace without its surrounding spaces, while
// the body keeps the name as typed. An answer is registered just for that path, so a wrong slug or
// an untrimmed workspace would miss it.
TEST_F(AccountsTest, BitbucketCreationPostsToTheSlugOfTheNameInTheTrimmedWorkspace) {
  fake_.json("POST /2.0/repositories/ws/my-new-repo",
             {{"full_name", "ws/my-new-repo"}, {"name", "My New Repo"}, {"is_private", true}, {"updated_on", "t"},
              {"links",
               {{"html", {{"href", "https://bb/ws/my-new-repo"}}},
                {"clone", {{{"name", "ssh"}, {"href", "git@bb"}}, {{"name", "https"}, {"href", "https://bb/c.git"}}}}}}});
  // The host argument has no effect for Bitbucket: "ignored" is passed and the request still
  // reaches the fake.
  auto created = create_repo_for_forge(ForgeType::Bitbucket, "ignored", kToken, "ana", false,
                                       {"My New Repo", std::nullopt, "  ws  ", "PRJ", true, false});
  // The ssh link is listed first, so the https entry must be picked by its name and not by its
  // position.
  EXPECT_EQ(created.clone_url, "https://bb/c.git");
  EXPECT_EQ(created.default_branch, "main");
  EXPECT_EQ(fake_.exchanges().back().body,
            R"({"scm":"git","is_private":true,"name":"My New Repo","project":{"key":"PRJ"}})");
  // Lowercasing covers letters outside ASCII, and the space becomes a hyphen, but the tab stays as
  // it is.
  EXPECT_EQ(bitbucket::repository_slug("Ünïcode Näme\tx"), "ünïcode-näme\tx");
  expect_no_token();
}

// The organisations come from two sources: the organisation list and the owners of the account's
// member repositories. Either may add names, and each slug appears once.
TEST_F(AccountsTest, GitHubWorkspacesFindOrganisationsThroughTheirRepositoriesToo) {
  fake_.json("GET /user", {{"login", "me"}});
  // The refused organisation list does not fail the call. From the four repositories, acme is
  // taken once, "me" is skipped because it is the account itself, and beta is added.
  fake_.on("GET /user/orgs", {403, {}, "{}"});
  fake_.json("GET /user/repos", Json::array({gh_repo("acme/a", "acme"), gh_repo("acme/b", "acme"),
                                             gh_repo("me/c", "me"), gh_repo("beta/d", "beta")}));
  auto listed = list_workspaces_for_forge(ForgeType::GitHub, host(), kToken, {}, false);
  EXPECT_EQ(codec::to_json_text(listed),
            R"([{"slug":"me","name":"me","is_personal":true},{"slug":"acme","name":"acme","is_personal":false},{"slug":"beta","name":"beta","is_personal":false}])");
  EXPECT_EQ(targets().back(), "/user/repos?affiliation=organization_member&per_page=100&sort=updated");

  // Organisations from the list come before those found through repositories, so beta moves ahead
  // of acme.
  fake_.json("GET /user/orgs", Json::array({{{"login", "beta"}}}));
  listed = list_workspaces_for_forge(ForgeType::GitHub, host(), kToken, {}, false);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1].slug, "beta");

  // The account lookup is required, unlike the organisation list: a 401 here fails the whole call.
  // A 200 without a login fails too, as a parse error.
  fake_.on("GET /user", {401, {}, ""});
  auto refused = failure([&] { list_workspaces_for_forge(ForgeType::GitHub, host(), kToken, {}, false); });
  EXPECT_EQ(refused.code, "provider_auth");
  EXPECT_EQ(refused.text, "GitHub error: authentication failed (401)");
  fake_.json("GET /user", {{"name", "no login"}});
  EXPECT_EQ(failure([&] { list_workspaces_for_forge(ForgeType::GitHub, host(), kToken, {}, false); }).text,
            "Failed to parse GitHub user: error decoding response body");
}

// Groups follow the account in the order received, and repeated paths are kept, unlike the GitHub
// and Bitbucket listings.
TEST_F(AccountsTest, GitLabWorkspacesAreTheAccountAndItsGroups) {
  fake_.json("GET /api/v4/user", {{"username", "me"}});
  fake_.json("GET /api/v4/groups", Json::array({{{"path", "team-a"}, {"name", "Team A"}},
                                                {{"path", "team-a"}, {"name", "Again"}}}));
  auto listed = list_workspaces_for_forge(ForgeType::GitLab, host(), kToken, {}, false);
  EXPECT_EQ(codec::to_json_text(listed),
            R"([{"slug":"me","name":"me","is_personal":true},{"slug":"team-a","name":"Team A","is_personal":false},{"slug":"team-a","name":"Again","is_personal":false}])");
  // An error answer to the groups request is tolerated and leaves just the account's own entry.
  fake_.on("GET /api/v4/groups", {500, {}, ""});
  EXPECT_EQ(list_workspaces_for_forge(ForgeType::GitLab, host(), kToken, {}, false).size(), 1u);

  // The groups request never answered: the whole call fails.
  http::ClientConfig config;
  // The fake speaks plain HTTP on loopback, so a newly built client has to be allowed to use it.
  config.allow_plain_http_to_loopback = true;
  // The groups request below gets no answer, so this timeout decides how long the test waits.
  config.read_timeout = std::chrono::seconds(1);
  http::set_api_client(std::make_shared<http::Client>(config));
  fake_.on("GET /api/v4/groups", {200, {}, "", true});
  // A transport failure is treated differently from the 500 above: it is raised, not swallowed.
  // Only the prefix is compared, since the rest comes from the transport layer.
  auto failed = failure([&] { list_workspaces_for_forge(ForgeType::GitLab, host(), kToken, {}, false); });
  EXPECT_EQ(failed.code, "forge");
  EXPECT_TRUE(failed.text.starts_with("GitLab API request failed: ")) << failed.text;
}

// Three workspaces cover the order in which a display name is chosen: the lookup's name, then the
// listed name, then the slug.
TEST_F(AccountsTest, BitbucketWorkspacesAreLookedUpOnceAndNeverPersonal) {
  // Workspace "a" appears on both pages, the second time with a name. It must yield one entry and
  // one lookup, and "Alpha" from the lookup is what is shown.
  fake_.json("GET /2.0/user/workspaces", page(Json::array({workspace("a"), workspace("b", "Listed B")}), fake_.url("/2.0/more")));
  fake_.json("GET /2.0/more", page(Json::array({workspace("a", "again"), workspace("c")})));
  fake_.json("GET /2.0/workspaces/a", {{"name", "Alpha"}});
  // A failed lookup leaves "b" in the list under its listed name and is reported in the log,
  // checked at the end. "c" has neither name, so its slug is used.
  fake_.on("GET /2.0/workspaces/b", {404, {}, ""});
  fake_.json("GET /2.0/workspaces/c", Json::object());
  auto listed = list_workspaces_for_forge(ForgeType::Bitbucket, "h", kToken, "ana", false);
  EXPECT_EQ(codec::to_json_text(listed),
            R"([{"slug":"a","name":"Alpha","is_personal":false},{"slug":"b","name":"Listed B","is_personal":false},{"slug":"c","name":"c","is_personal":false}])");
  // Every page first, then one lookup per distinct workspace.
  EXPECT_EQ(fake_.routes(), (std::vector<std::string>{"GET /2.0/user/workspaces", "GET /2.0/more", "GET /2.0/workspaces/a",
                                                      "GET /2.0/workspaces/b", "GET /2.0/workspaces/c"}));
  EXPECT_TRUE(logs_.contains("Bitbucket workspace detail lookup failed for b: Bitbucket error: not found (404)"));
  expect_no_token();
}

}  // namespace
}  // namespace vornelith::forge
