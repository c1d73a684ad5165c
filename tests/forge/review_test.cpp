// Review threads, their resolution, and review comments, replies and edits on the three
// providers, against fakes in their REST (and GitHub's GraphQL) shapes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forge/bitbucket.hpp"
#include "forge/github.hpp"
#include "forge/gitlab.hpp"
#include "forge_fixture.hpp"

namespace vornelith::forge {
namespace {

using codec::Json;

// Checks how the three clients turn provider comments into review threads, and what they send to
// resolve, reply, create and edit. The static helpers build provider payloads in which most fields
// are derived from the id, so a value in a result tells which comment it came from. A test
// registers these on the fake, calls the client and then reads the records and the recorded
// requests. Replies stay in place until replaced, and exchanges accumulate, so several tests note
// the count before a call and compare it afterwards.
class ReviewTest : public ForgeTest {
 protected:
  // Id 2 gives user u2, body b2 and path p2. A missing line is written as null, while
  // in_reply_to_id is left out entirely for a root.
  static Json gh_comment(int64_t id, const char* node, const char* created, std::optional<int64_t> reply_to = {},
                         std::optional<int64_t> line = {}, std::optional<int64_t> original_line = {}) {
    Json j = {{"id", id},
              {"node_id", node},
              {"user", {{"login", "u" + std::to_string(id)}, {"avatar_url", "https://a/" + std::to_string(id)}}},
              {"body", "b" + std::to_string(id)},
              {"created_at", created},
              {"updated_at", created},
              {"path", "p" + std::to_string(id)},
              {"side", "RIGHT"},
              {"diff_hunk", "@@ " + std::to_string(id)}};
    j["line"] = line ? Json(*line) : Json(nullptr);
    j["original_line"] = original_line ? Json(*original_line) : Json(nullptr);
    if (reply_to) j["in_reply_to_id"] = *reply_to;
    return j;
  }
  // Builds the GraphQL answer from pairs of a thread's first comment id and its resolved flag. The
  // thread's own id gets a "T-" prefix, so matching by the wrong id would find nothing.
  static Json states(std::vector<std::pair<std::string, bool>> threads) {
    Json nodes = Json::array();
    for (auto& [first, resolved] : threads)
      nodes.push_back({{"id", "T-" + first}, {"isResolved", resolved}, {"comments", {{"nodes", {{{"id", first}}}}}}});
    return {{"data", {{"repository", {{"pullRequest", {{"reviewThreads", {{"nodes", nodes}}}}}}}}}};
  }
  // A null type or an empty resolved leaves the key out, which is not the same as false; a note
  // without a place has a null position.
  static Json note(int64_t id, const char* type, std::optional<bool> resolved, Json position = nullptr) {
    Json j = {{"id", id},     {"author", {{"username", "n" + std::to_string(id)}}}, {"body", "nb"},
              {"created_at", "t"}, {"position", std::move(position)}};
    if (type) j["type"] = type;
    if (resolved) j["resolved"] = *resolved;
    return j;
  }
  // With no parent the comment is a root. The user is null unless one is given, which the client
  // has to show as "unknown".
  static Json bb_comment(int64_t id, std::optional<int64_t> parent, const char* created, Json user = nullptr) {
    Json j = {{"id", id}, {"content", {{"raw", "r" + std::to_string(id)}, {"html", "<p>"}}}, {"created_on", created},
              {"user", std::move(user)}};
    if (parent) j["parent"] = {{"id", *parent}};
    return j;
  }
  // A page without "next" is the last one.
  static Json page(Json values, std::optional<std::string> next = std::nullopt) {
    Json j = {{"values", std::move(values)}};
    if (next) j["next"] = *next;
    return j;
  }
  static constexpr const char* kBbPull = "/2.0/repositories/team/repo/pullrequests/5";
  static constexpr const char* kGlMr = "/api/v4/projects/g%2Fapp/merge_requests/5";

  ForgeClient github() const { return client(ForgeType::GitHub); }
  ForgeClient gitlab() const { return client(ForgeType::GitLab, "g", "app"); }
  ForgeClient bitbucket() const { return client(ForgeType::Bitbucket, "team", "repo", "ana"); }

  // Returns the bodies sent to one route, oldest first. The query is cut off before comparing;
  // with no question mark, find gives npos and the whole target is kept.
  std::vector<std::string> bodies_to(const std::string& route) const {
    std::vector<std::string> out;
    for (const auto& ex : fake_.exchanges())
      if (ex.method + " " + ex.target.substr(0, ex.target.find('?')) == route) out.push_back(ex.body);
    return out;
  }
};

TEST_F(ReviewTest, GitHubThreadsJoinRepliesToRootsAndTakeTheirStateFromGraphql) {
  // Comment 2 answers 1 but is older and has a line of its own. Comment 3 answers 99, which is not
  // in the list, so it has no thread to join. Comment 4 has just an original line.
  fake_.json("GET /repos/o/r/pulls/5/comments",
             Json::array({gh_comment(1, "N1", "2024-02", {}, 10), gh_comment(2, "N2", "2024-01", 1, 7),
                          gh_comment(3, "N3", "2024-03", 99), gh_comment(4, "N4", "2024-01", {}, {}, 4)}));
  // N9 matches none of the listed comments and is ignored; N4 is not mentioned.
  fake_.json("POST /graphql", states({{"N1", true}, {"N9", true}}));
  auto threads = github().list_review_threads(5);
  ASSERT_EQ(threads.size(), 2u);
  // The reply older than its root comes first and gives the thread its place.
  EXPECT_EQ(threads[0].id, "N1");
  EXPECT_TRUE(threads[0].resolved);
  ASSERT_EQ(threads[0].comments.size(), 2u);
  // Comments are sorted by creation time, so the reply from 2024-01 precedes its root from
  // 2024-02. The thread keeps the root's id, N1, because that is what later replies are addressed
  // to.
  EXPECT_EQ(threads[0].comments[0].id, "N2");
  EXPECT_EQ(threads[0].path, "p2");
  EXPECT_EQ(threads[0].line, 7);
  EXPECT_EQ(threads[0].diff_hunk, "@@ 2");
  EXPECT_FALSE(threads[0].outdated);
  EXPECT_EQ(codec::to_json_text(threads[0].comments[1]),
            R"({"id":"N1","author":"u1","author_avatar_url":"https://a/1","body":"b1","created_at":"2024-02","updated_at":"2024-02"})");
  // No line but an original line: outdated; no GraphQL entry: unresolved. N3's root is off the page.
  EXPECT_EQ(threads[1].id, "N4");
  EXPECT_TRUE(threads[1].outdated);
  EXPECT_FALSE(threads[1].resolved);
  EXPECT_FALSE(threads[1].derived_status);

  const auto graphql = bodies_to("POST /graphql");
  ASSERT_EQ(graphql.size(), 1u);
  // The variables are compared as text, so they must go out in the order owner, name, number. One
  // query serves all the threads.
  Json sent = Json::parse(graphql[0]);
  EXPECT_EQ(sent["query"].get<std::string>(), kThreadStateQuery);
  EXPECT_EQ(sent["variables"].dump(), R"({"owner":"o","name":"r","number":5})");
  for (const auto& ex : fake_.exchanges()) {
    // The GraphQL request must go out without an Accept header.
    if (ex.target == "/graphql") {
      EXPECT_FALSE(ex.header("Accept"));
    }
  }
}

TEST_F(ReviewTest, AFailedThreadStateQueryListsEveryThreadUnresolved) {
  fake_.json("GET /repos/o/r/pulls/5/comments", Json::array({gh_comment(1, "N1", "t", {}, 1)}));
  // An error status and a 200 that is not JSON must end the same way: the threads are listed, and
  // the resolved state is given up.
  for (const testing::HttpReply& reply : {testing::HttpReply{500, {}, "{}"}, testing::HttpReply{200, {}, "<html>"}}) {
    fake_.on("POST /graphql", reply);
    auto threads = github().list_review_threads(5);
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_FALSE(threads[0].resolved);
  }
  // Nothing listening at the GraphQL endpoint.
  issues::TrackerEndpoints e = issues::tracker_endpoints();
  // Just the GraphQL address is changed, so the comments still come from the fake while the state
  // query cannot connect.
  e.github_graphql = "http://127.0.0.1:1/graphql";
  issues::ScopedTrackerEndpoints closed(e);
  auto threads = github().list_review_threads(5);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_FALSE(threads[0].resolved);
  // Asked on its own, the thread-state query names its failure.
  auto unsent = failure([&] { GitHubForge(host(), "o", "r", kToken).fetch_thread_resolution_state(5); });
  EXPECT_EQ(unsent.code, "forge");
  EXPECT_TRUE(unsent.text.starts_with("GitHub GraphQL request failed: ")) << unsent.text;
  // The comments' own failure does fail.
  fake_.on("GET /repos/o/r/pulls/5/comments", {404, {}, R"({"message":"Not Found"})"});
  EXPECT_EQ(failure([&] { github().list_review_threads(5); }).text, "GitHub error: Not Found (404)");
}

TEST_F(ReviewTest, AnEnterpriseHostSendsGraphqlToItsOwnEndpoint) {
  issues::TrackerEndpoints e = issues::tracker_endpoints();
  // With another name as the public host, the fake's own host counts as an enterprise server. REST
  // then moves under /api/v3 and GraphQL to /api/graphql on that host.
  e.github_public_host = "github.example";
  issues::ScopedTrackerEndpoints enterprise(e);
  GitHubForge gh(host(), "o", "r", kToken);
  EXPECT_EQ(gh.graphql_url(), fake_.url("/api/graphql"));
  fake_.json("GET /api/v3/repos/o/r/pulls/5/comments", Json::array());
  fake_.json("POST /api/graphql", states({}));
  // The state query is sent even when there are no comments, hence the one body expected below.
  EXPECT_TRUE(gh.list_review_threads(5).empty());
  EXPECT_EQ(bodies_to("POST /api/graphql").size(), 1u);
}

TEST_F(ReviewTest, GitHubResolutionFindsTheThreadOfTheCommentAndReportsGraphqlErrors) {
  // Fixes the length of the four query texts, so any edit that adds or removes a character, even
  // white space, fails here and the number has to be changed with it.
  EXPECT_EQ(kThreadStateQuery.size(), 651u);
  EXPECT_EQ(kCommentThreadQuery.size(), 272u);
  EXPECT_EQ(kResolveThreadMutation.size(), 187u);
  EXPECT_EQ(kUnresolveThreadMutation.size(), 189u);

  // One reply serves both steps, as the fake answers each post to this route alike: the lookup
  // reads the thread id from it, and the mutation needs nothing but the absence of errors.
  fake_.json("POST /graphql", {{"data", {{"node", {{"pullRequestReviewThread", {{"id", "PRRT_1"}}}}}}}});
  github().resolve_thread(5, "N1");
  github().unresolve_thread(5, "N1");
  auto sent = bodies_to("POST /graphql");
  // Two calls make four posts: lookup, resolve, lookup, unresolve. The comment's id N1 goes into
  // the lookup, and the id found there, PRRT_1, into the mutation.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], Json({{"query", kCommentThreadQuery}, {"variables", {{"nodeId", "N1"}}}}).dump());
  EXPECT_EQ(sent[1], Json({{"query", kResolveThreadMutation}, {"variables", {{"threadId", "PRRT_1"}}}}).dump());
  EXPECT_EQ(sent[3], Json({{"query", kUnresolveThreadMutation}, {"variables", {{"threadId", "PRRT_1"}}}}).dump());

  // The first answer's errors are not looked at; the mutation's are.
  fake_.json("POST /graphql", {{"data", {{"node", {{"pullRequestReviewThread", {{"id", "PRRT_1"}}}}}}},
                               {"errors", {{{"message", "no"}, {"type", "FORBIDDEN"}}}}});
  // The same reply now holds both a thread id and an error. The lookup still takes the id, and the
  // mutation then fails with the error list written out as JSON.
  auto errors = failure([&] { github().resolve_thread(5, "N1"); });
  EXPECT_EQ(errors.code, "forge");
  EXPECT_EQ(errors.text, R"(GitHub GraphQL errors: [{"message":"no","type":"FORBIDDEN"}])");

  // A null node means that the id belongs to no review comment. The call has to stop after the
  // lookup, so one post is added and no mutation follows.
  fake_.json("POST /graphql", {{"data", {{"node", nullptr}}}});
  const size_t before = bodies_to("POST /graphql").size();
  EXPECT_EQ(failure([&] { github().resolve_thread(5, "ISSUE_1"); }).text, "Could not find thread ID from comment");
  EXPECT_EQ(bodies_to("POST /graphql").size(), before + 1);
}

TEST_F(ReviewTest, GitLabListsDiffDiscussionsAndResolvesThemByEncodedId) {
  // The first note decides whether a discussion counts as a diff thread: "general" opens with a
  // plain note and is skipped even though a DiffNote follows, and "empty" has no first note at
  // all. In d1 the second note lacks "resolved", while in d2 both notes are resolved.
  fake_.json(std::string("GET ") + kGlMr + "/discussions",
             Json::array({{{"id", "general"}, {"notes", {note(1, nullptr, {}), note(2, "DiffNote", true)}}},
                          {{"id", "empty"}, {"notes", Json::array()}},
                          {{"id", "d1"},
                           {"notes",
                            {note(3, "DiffNote", true, {{"new_path", "a.c"}, {"new_line", 4}, {"old_line", 3}}),
                             note(4, "DiffNote", {})}}},
                          {{"id", "d2"}, {"notes", {note(5, "DiffNote", true, {{"new_path", "b.c"}, {"old_line", 8}}),
                                                    note(6, "DiffNote", true)}}}}));
  auto threads = gitlab().list_review_threads(5);
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0].id, "d1");
  EXPECT_FALSE(threads[0].resolved);  // one note without "resolved"
  EXPECT_EQ(threads[0].side, "RIGHT");
  EXPECT_EQ(threads[0].line, 4);
  EXPECT_FALSE(threads[0].outdated);
  EXPECT_EQ(threads[0].comments.size(), 2u);
  EXPECT_EQ(threads[0].comments[1].id, "4");
  EXPECT_TRUE(threads[1].resolved);
  // With an old_line alone the thread is on the left: line stays empty, 8 becomes the original
  // line, and the thread counts as outdated.
  EXPECT_EQ(threads[1].side, "LEFT");
  EXPECT_FALSE(threads[1].line);
  EXPECT_EQ(threads[1].original_line, 8);
  EXPECT_TRUE(threads[1].outdated);
  EXPECT_EQ(targets().back(), std::string(kGlMr) + "/discussions?per_page=100");

  // The slash and question mark in the id are escaped, so it stays one path segment and does not
  // start a query. The same route answers both calls, which differ just in the query's resolved
  // value.
  fake_.on(std::string("PUT ") + kGlMr + "/discussions/a%2Fb%3F", {200, {}, ""});
  gitlab().resolve_thread(5, "a/b?");
  gitlab().unresolve_thread(5, "a/b?");
  EXPECT_EQ(targets().back(), std::string(kGlMr) + "/discussions/a%2Fb%3F?resolved=false");
  EXPECT_EQ(fake_.exchanges().back().body, "");
  // This route was not registered, so the fake's own 404 is what the client reports.
  EXPECT_EQ(failure([&] { gitlab().resolve_thread(5, "gone"); }).text, "GitLab error: no route " + std::string(kGlMr) +
                                                                           "/discussions/gone (404)");
}

TEST_F(ReviewTest, BitbucketThreadsGatherEveryPageAndEveryDepthOfReply) {
  const std::string comments = std::string(kBbPull) + "/comments";
  // The next page is given as a full address and followed as it stands. Comment 1's user has
  // nothing but a display name, and comment 2's has both a nickname and a user name.
  fake_.json("GET " + comments, page(Json::array({bb_comment(1, {}, "2024-03", {{"display_name", "D"}}),
                                      bb_comment(2, 1, "2024-01", {{"nickname", "nick"}, {"username", "user"}})}),
                                     fake_.url("/p2")));
  // Comment 3 answers a reply, so its parent has to be followed twice to reach root 1. Comments 7
  // and 8 name each other as parents, so the walk up must notice the circle or it would not end,
  // and 9 answers a comment that is not listed.
  fake_.json("GET /p2", page(Json::array({bb_comment(3, 2, "2024-02", {{"username", "user3"}}), bb_comment(7, 8, "x"),
                              bb_comment(8, 7, "x"), bb_comment(9, 44, "x")}),
                             fake_.url("/p3")));
  Json resolved_root = bb_comment(4, {}, "2024-05");
  resolved_root["resolved"] = true;
  resolved_root["inline"] = {{"path", "f.c"}, {"from", 2}, {"to", 3}};
  fake_.json("GET /p3", page(Json::array({resolved_root})));

  auto threads = bitbucket().list_review_threads(5);
  ASSERT_EQ(threads.size(), 2u);
  // The reply to a reply joins the top thread; the circle 7 <-> 8 and the orphan 9 are dropped.
  std::vector<std::string> ids, authors;
  for (const auto& c : threads[0].comments) {
    ids.push_back(c.id);
    authors.push_back(c.author);
  }
  // Ordered by date and not by id or page: 2 in January, 3 in February and the root in March.
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "3", "1"}));
  // A nickname is preferred to a user name, the user name is used when it is alone, and a display
  // name is not used at all.
  EXPECT_EQ(authors, (std::vector<std::string>{"nick", "user3", "unknown"}));
  EXPECT_EQ(threads[0].comments[0].body_html, "<p>");
  EXPECT_FALSE(threads[0].path);
  EXPECT_EQ(threads[1].id, "4");
  EXPECT_TRUE(threads[1].resolved);
  EXPECT_EQ(threads[1].path, "f.c");
  EXPECT_EQ(threads[1].line, 3);
  EXPECT_EQ(threads[1].original_line, 2);
  // The page size is sent with the first request; the later addresses come from the server.
  EXPECT_EQ(targets().front(), comments + "?pagelen=100");
  // All seven comments read from the three pages are counted, including the three that end up in
  // no thread.
  EXPECT_TRUE(logs_.contains("Bitbucket list_review_threads: PR#5, total_comments=7"));
  EXPECT_TRUE(logs_.contains("Bitbucket list_review_threads: PR#5, threads=2"));
}

TEST_F(ReviewTest, BitbucketResolvesByPostAndReopensByDeleteAndRefusesIdsThatAreNotNumbers) {
  const std::string resolve = std::string(kBbPull) + "/comments/12/resolve";
  fake_.on("POST " + resolve, {200, {}, "{}"});
  fake_.on("DELETE " + resolve, {204, {}, ""});
  // The id is read as a number and written back, so a plus sign and leading zeros disappear and
  // "+012" becomes 12 in the path.
  bitbucket().resolve_thread(5, "+012");
  bitbucket().unresolve_thread(5, "12");
  EXPECT_EQ(fake_.routes(), (std::vector<std::string>{"POST " + resolve, "DELETE " + resolve}));

  const size_t before = fake_.exchanges().size();
  // Refuses trailing letters, signs without digits, a double sign, a leading space and a number
  // too large for 64 bits. The wording depends on the argument: edit_comment gets a valid thread
  // id here and complains about the comment id.
  for (const char* bad : {"12a", "", "+", "-", "+-1", " 12", "99999999999999999999"}) {
    EXPECT_EQ(failure([&] { bitbucket().resolve_thread(5, bad); }).text, "Invalid thread ID") << bad;
    EXPECT_EQ(failure([&] { bitbucket().reply_to_thread(5, bad, "x"); }).text, "Invalid thread ID") << bad;
    EXPECT_EQ(failure([&] { bitbucket().edit_comment(5, "1", bad, "x"); }).text, "Invalid comment ID") << bad;
  }
  // The ids are checked before anything is sent, so none of the refused calls may add a request.
  EXPECT_EQ(fake_.exchanges().size(), before);
}

TEST_F(ReviewTest, GitHubCommentsAnswerRootsOnlyAndEditAnyComment) {
  Json created = gh_comment(40, "N40", "t", {}, 12);
  fake_.json("POST /repos/o/r/pulls/5/comments", created);
  // The old path and the issue flag have no place in GitHub's body, and a side that was not given
  // is left out instead of being sent as null.
  auto thread = github().create_review_comment(5, "sha1", {"a.c", 3, std::nullopt, "hi", true, "old.c"});
  EXPECT_EQ(bodies_to("POST /repos/o/r/pulls/5/comments").back(),
            R"({"path":"a.c","line":3,"body":"hi","commit_id":"sha1"})");
  // The thread is GitHub's answer, not the input.
  EXPECT_EQ(thread.id, "N40");
  EXPECT_EQ(thread.path, "p40");
  EXPECT_EQ(thread.line, 12);
  EXPECT_EQ(thread.side, "RIGHT");
  ASSERT_EQ(thread.comments.size(), 1u);
  github().create_review_comment(5, "sha1", {"a.c", 3, "LEFT", "hi", true, std::nullopt});
  EXPECT_EQ(bodies_to("POST /repos/o/r/pulls/5/comments").back(),
            R"({"path":"a.c","line":3,"body":"hi","commit_id":"sha1","side":"LEFT"})");

  // Callers hold node ids such as N1, while the REST route needs the number, so the client lists
  // the comments first and finds 1 for N1.
  fake_.json("GET /repos/o/r/pulls/5/comments", Json::array({gh_comment(1, "N1", "t"), gh_comment(2, "N2", "t", 1)}));
  fake_.json("POST /repos/o/r/pulls/5/comments/1/replies", gh_comment(3, "N3", "t", 1));
  EXPECT_EQ(github().reply_to_thread(5, "N1", "thanks").id, "N3");
  EXPECT_EQ(bodies_to("POST /repos/o/r/pulls/5/comments/1/replies").back(), R"({"body":"thanks"})");
  const size_t before = fake_.exchanges().size();
  // N2 is in the list but is itself a reply, so it cannot be the root of a thread, and nothing is
  // posted.
  EXPECT_EQ(failure([&] { github().reply_to_thread(5, "N2", "x"); }).text, "Thread root comment not found");
  EXPECT_EQ(fake_.exchanges().size(), before + 1);  // only the read

  fake_.json("PATCH /repos/o/r/pulls/comments/2", gh_comment(2, "N2", "t", 1));
  // Editing looks the comment up in the same list but accepts replies too. The thread id plays no
  // part here, and a comment id that is not listed is refused.
  EXPECT_EQ(github().edit_comment(5, "ignored", "N2", "new").id, "N2");
  EXPECT_EQ(fake_.routes().back(), "PATCH /repos/o/r/pulls/comments/2");
  EXPECT_EQ(failure([&] { github().edit_comment(5, "N1", "N7", "x"); }).text, "Comment not found");
}

TEST_F(ReviewTest, GitLabCommentsNeedTheDiffRefsAndSendThePositionInOrder) {
  const std::string discussions = std::string("POST ") + kGlMr + "/discussions";
  // The merge request is read before posting, because the position needs its diff_refs. Without
  // them the call fails and no discussion is created.
  fake_.json(std::string("GET ") + kGlMr, {{"iid", 5}, {"web_url", "w"}, {"title", "t"}, {"state", "opened"},
                                           {"source_branch", "f"}, {"target_branch", "m"}, {"sha", "s"},
                                           {"author", {{"username", "a"}}}});
  EXPECT_EQ(failure([&] { gitlab().create_review_comment(5, "sha1", {"a.c", 3, "LEFT", "hi", true, {}}); }).text,
            "MR diff_refs not available");
  EXPECT_TRUE(bodies_to(discussions).empty());

  // diff_refs now has a base alone. The missing start_sha is sent as an empty string, and head_sha
  // is the caller's "sha1", not the merge request's "s".
  fake_.json(std::string("GET ") + kGlMr, {{"iid", 5}, {"web_url", "w"}, {"title", "t"}, {"state", "opened"},
                                           {"source_branch", "f"}, {"target_branch", "m"}, {"sha", "s"},
                                           {"author", {{"username", "a"}}}, {"diff_refs", {{"base_sha", "B"}}}});
  fake_.json(discussions, {{"id", "D9"}, {"notes", Json::array({note(11, "DiffNote", {}, {{"new_path", "a.c"}, {"new_line", 3}})})}});
  // With no old path given, the new path is sent for both, as GitLab's position names the two.
  auto thread = gitlab().create_review_comment(5, "sha1", {"a.c", 3, "LEFT", "hi", true, std::nullopt});
  EXPECT_EQ(bodies_to(discussions).back(),
            R"({"body":"hi","position":{"position_type":"text","old_path":"a.c","new_path":"a.c","new_line":3,"base_sha":"B","head_sha":"sha1","start_sha":""}})");
  EXPECT_EQ(thread.id, "D9");
  // The side is the one passed in: the reply holds just a new_line, which the listing test reads
  // as RIGHT.
  EXPECT_EQ(thread.side, "LEFT");
  EXPECT_EQ(thread.line, 3);
  ASSERT_EQ(thread.comments.size(), 1u);
  EXPECT_EQ(thread.comments[0].id, "11");

  // The discussion id is escaped to D%2F9, or its slash would split the path in two.
  fake_.json("POST " + std::string(kGlMr) + "/discussions/D%2F9/notes", note(12, "DiffNote", {}));
  EXPECT_EQ(gitlab().reply_to_thread(5, "D/9", "ok").id, "12");
  fake_.json("PUT " + std::string(kGlMr) + "/discussions/D9/notes/12", note(12, "DiffNote", {}));
  // GitLab needs both ids in the route, so the thread id matters here, unlike on the other two
  // providers.
  EXPECT_EQ(gitlab().edit_comment(5, "D9", "12", "edited").id, "12");
  EXPECT_EQ(fake_.exchanges().back().body, R"({"body":"edited"})");
}

TEST_F(ReviewTest, BitbucketCommentsCarryTheirInlinePlaceAndParent) {
  const std::string comments = std::string("POST ") + kBbPull + "/comments";
  Json made = bb_comment(70, {}, "t");
  // Without "raw" the comment must still be read, with an empty body.
  made["content"].erase("raw");
  fake_.json(comments, made);
  // The right side is sent as "to", the line in the new file; the commit id does not appear in the
  // request.
  auto thread = bitbucket().create_review_comment(5, "ignored", {"a.c", 3, "RIGHT", "hi", true, {}});
  EXPECT_EQ(bodies_to(comments).back(), R"({"content":{"raw":"hi"},"inline":{"path":"a.c","to":3}})");
  EXPECT_EQ(thread.id, "70");
  // The reply has no "inline", so the path and side come from the input that was sent.
  EXPECT_EQ(thread.path, "a.c");
  EXPECT_EQ(thread.side, "RIGHT");
  EXPECT_FALSE(thread.original_line);
  EXPECT_EQ(thread.comments.at(0).author, "unknown");
  EXPECT_EQ(thread.comments.at(0).body, "");

  // The parent's id goes out as a number, without quotes, and the same canned reply answers, hence
  // id 70 again.
  EXPECT_EQ(bitbucket().reply_to_thread(5, "70", "re").id, "70");
  EXPECT_EQ(bodies_to(comments).back(), R"({"content":{"raw":"re"},"parent":{"id":70}})");

  fake_.json("PUT " + std::string(kBbPull) + "/comments/7", bb_comment(7, {}, "t"));
  // The comment id is normalised to 7 for the path, and the thread id is not checked or used, so
  // any text will do.
  EXPECT_EQ(bitbucket().edit_comment(5, "whatever", "+007", "new").id, "7");
  EXPECT_EQ(fake_.routes().back(), "PUT " + std::string(kBbPull) + "/comments/7");
  EXPECT_EQ(fake_.exchanges().back().body, R"({"content":{"raw":"new"}})");
  expect_no_token();
}

}  // namespace
}  // namespace vornelith::forge
