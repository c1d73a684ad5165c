// The Bitbucket client against a fake speaking Bitbucket Cloud's REST 2.0 shapes: authorization,
// the logged error answers, page walks, the per-file diff split, pull requests, their detail,
// files, commit statuses and the user.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "forge/bitbucket.hpp"
#include "forge_fixture.hpp"

namespace vornelith::forge {
namespace {

using codec::Json;

// Tests the Bitbucket client by registering JSON answers on a fake server, calling a client built
// by `bitbucket()` and comparing the decoded records, error texts, log lines and recorded
// requests. Lists come as pages linked by a `next` address, so many tests place data or a failure
// on the second page to show whether an operation tolerates it. Tests that need another API origin
// install one through ScopedTrackerEndpoints for the length of the test. The two plain TEST
// blocks, on splitting a diff and decoding a detail record, need no server.
class BitbucketForgeTest : public ForgeTest {
 protected:
  // The default user name makes the client use Basic authorization, and std::nullopt switches it
  // to Bearer.
  ForgeClient bitbucket(std::optional<std::string> username = "ana") const {
    return client(ForgeType::Bitbucket, "team", "repo", std::move(username));
  }
  // A path without origin or query: route keys put "GET " in front of it, and expected targets add
  // the query after it.
  static constexpr const char* kPulls = "/2.0/repositories/team/repo/pullrequests";

  // Carries no author, reviewers or participants, so a test of the detail has to add them. The
  // state is passed through untouched, which lets a test try unusual letter case.
  static Json pr(int64_t id, const char* state) {
    return {{"id", id},
            {"title", "T"},
            {"state", state},
            {"source", {{"branch", {{"name", "feat"}}}, {"commit", {{"hash", "abc"}}}}},
            {"destination", {{"branch", {{"name", "main"}}}}},
            {"links", {{"html", {{"href", "https://bb/pr/" + std::to_string(id)}}}}}};
  }
  // A null argument leaves its key out altogether, so the fallback from nickname to user name to
  // display name can be tested.
  static Json user(const char* display, const char* nickname = nullptr, const char* username = nullptr,
                   const char* avatar = nullptr) {
    Json j = {{"display_name", display}};
    if (nickname) j["nickname"] = nickname;
    if (username) j["username"] = username;
    if (avatar) j["links"] = {{"avatar", {{"href", avatar}}}};
    return j;
  }
  static Json page(Json values, std::optional<std::string> next = std::nullopt) {
    Json j = {{"values", std::move(values)}};
    if (next) j["next"] = *next;
    return j;
  }
  // A list of values, also of one record (which braces alone would copy rather than wrap).
  static Json page(std::initializer_list<Json> values, std::optional<std::string> next = std::nullopt) {
    return page(Json(std::vector<Json>(values)), std::move(next));
  }
  // A null path makes the whole side null, as for an added file (no old side) or a removed one (no
  // new side).
  static Json stat(const char* status, Json old_path, Json new_path, int added, int removed) {
    Json j = {{"status", status}, {"lines_added", added}, {"lines_removed", removed}};
    j["old"] = old_path.is_null() ? Json(nullptr) : Json{{"path", old_path}};
    j["new"] = new_path.is_null() ? Json(nullptr) : Json{{"path", new_path}};
    return j;
  }
};

// An empty user name counts as none. The last constructor argument forces Bearer even though "ana"
// is given, so it outranks the user name.
TEST_F(BitbucketForgeTest, AuthorizationIsBasicWithAUserNameAndBearerOtherwise) {
  EXPECT_EQ(bitbucket::bitbucket_auth_header("ana", "t0k"), "Basic " + base64_encode("ana:t0k"));
  EXPECT_EQ(bitbucket::bitbucket_auth_header("", "t0k"), "Bearer t0k");
  EXPECT_EQ(BitbucketForge("h", "w", "r", "ana", "t0k", true).auth_header(), "Bearer t0k");
  EXPECT_EQ(BitbucketForge("h", "w", "r", "ana", "t0k", false).auth_header(), "Basic " + base64_encode("ana:t0k"));

  // With no user name configured, the header recorded by the server confirms that Bearer is really
  // what gets sent.
  fake_.json("GET /2.0/user", {{"username", "ana"}});
  EXPECT_EQ(bitbucket(std::nullopt).get_authenticated_username(), "ana");
  EXPECT_EQ(fake_.exchanges().at(0).header("Authorization"), std::string("Bearer ") + kToken);
}

// The server repeats the token in its error body, which would otherwise reach both the error text
// and the log.
TEST_F(BitbucketForgeTest, AnErrorAnswerIsLoggedOnceWithoutTheCredentials) {
  fake_.on(std::string("GET ") + kPulls + "/404", {404, {}, std::string("{\"type\":\"error\",\"seen\":\"") + kToken + "\"}"});
  auto f = failure([&] { bitbucket().get_pull_request(404); });
  EXPECT_EQ(f.code, "forge");
  // The body is kept for diagnosis, with just the token replaced by ***.
  EXPECT_EQ(f.text, R"(Bitbucket error: {"type":"error","seen":"***"} (404))");
  // Collecting the lines of this one log source and comparing the whole list proves that there is
  // exactly one, which a search for a matching line could not.
  std::vector<std::string> errors;
  for (const auto& line : logs_.lines())
    if (line.starts_with("error vornelith::forge::bitbucket: ")) errors.push_back(line);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        R"(error vornelith::forge::bitbucket: Bitbucket API error: status=404 Not Found, body={"type":"error","seen":"***"})"}));
  expect_no_token({f.text});
  // Basic authorization sends the user name and token in Base64, a form that a search for the
  // plain token would not find.
  expect_no_secret_logged(base64_encode(std::string("ana:") + kToken));
}

// The provider chooses the next address, and each request carries the authorization header, so a
// link is checked before it is followed.
TEST_F(BitbucketForgeTest, PagesAreWalkedInOrderOnTheApiOriginOnly) {
  const std::string auth = "Bearer x";
  // The link is followed as given, including its query, and the values are joined in page order.
  fake_.json("GET /p1", page({1, 2}, fake_.url("/p2?page=2")));
  fake_.json("GET /p2", page({3}, fake_.url("/p3")));
  fake_.json("GET /p3", page({4}));
  Frame frame("Bitbucket", {"x"});
  EXPECT_EQ(bitbucket::bitbucket_fetch_paginated<int>(frame, fake_.url("/p1"), auth), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(targets(), (std::vector<std::string>{"/p1", "/p2?page=2", "/p3"}));

  // A failure on a later page fails the whole walk; the values 1 and 2 already read are not
  // returned as a partial list.
  fake_.on("GET /p2", {500, {}, ""});
  EXPECT_EQ(failure([&] { bitbucket::bitbucket_fetch_paginated<int>(frame, fake_.url("/p1"), auth); }).text,
            "Bitbucket error: service temporarily unavailable (500)");

  // A link to another port, or to a page already fetched, is never requested.
  LoopbackHttpServer elsewhere([](const HttpExchange&) { return json_reply(R"({"values":[9]})"); });
  fake_.json("GET /p2", page({3}, elsewhere.url("/steal")));
  auto away = failure([&] { bitbucket::bitbucket_fetch_paginated<int>(frame, fake_.url("/p1"), auth); });
  EXPECT_EQ(away.code, "forge");
  EXPECT_EQ(away.text, "Bitbucket page link leaves the API origin: " + elsewhere.url("/steal"));
  EXPECT_TRUE(elsewhere.exchanges().empty());
  // Each address names the right host and port but adds user information or another scheme, or is
  // merely relative. None counts as the API origin, so a plain prefix or host comparison would not
  // do.
  for (const std::string& sneaky : {"http://user@127.0.0.1:" + std::to_string(fake_.port()) + "/p3",
                                    "https://127.0.0.1:" + std::to_string(fake_.port()) + "/p3", std::string("/p3")})
    EXPECT_FALSE(bitbucket::is_api_origin(sneaky)) << sneaky;
  // Schemes are compared without regard to case, so this spelling must still be accepted.
  EXPECT_TRUE(bitbucket::is_api_origin("HTTP://127.0.0.1:" + std::to_string(fake_.port()) + "/x"));

  // The second page points back to the first, which would loop forever. Two more requests are
  // recorded, /p1 and /p2, and the repeat is not sent.
  fake_.json("GET /p2", page({3}, fake_.url("/p1")));
  const size_t before = fake_.exchanges().size();
  EXPECT_EQ(failure([&] { bitbucket::bitbucket_fetch_paginated<int>(frame, fake_.url("/p1"), auth); }).text,
            "Bitbucket page link repeats a page already fetched: " + fake_.url("/p1"));
  EXPECT_EQ(fake_.exchanges().size(), before + 2);
}

// The check for repeated pages cannot stop this walk because each address is new, so a limit on
// the number of pages has to.
TEST_F(BitbucketForgeTest, AWalkStopsAfterAThousandPages) {
  // Every page links to a fresh next one on the API origin.
  std::atomic<uint16_t> port{0};
  LoopbackHttpServer endless([&](const HttpExchange& ex) {
    // Drops the three characters "/pg", so "/pg12" gives 12 and the link names /pg13.
    const int n = std::stoi(ex.target.substr(3));
    return json_reply(page(Json::array({n}), "http://127.0.0.1:" + std::to_string(port.load()) + "/pg" +
                                                 std::to_string(n + 1)).dump());
  });
  port = endless.port();
  // A copy of the current endpoints with one address changed. Without it, the links of this second
  // server would be refused as leaving the API origin before the limit could be reached.
  issues::TrackerEndpoints endpoints = issues::tracker_endpoints();
  endpoints.bitbucket_api = endless.url();
  issues::ScopedTrackerEndpoints scoped(endpoints);
  auto f = failure([&] {
    bitbucket::bitbucket_fetch_paginated<int>(Frame("Bitbucket", {}), endless.url("/pg1"), "Bearer x");
  });
  EXPECT_EQ(f.code, "forge");
  EXPECT_EQ(f.text, "Bitbucket page link is past the page limit of 1000: " + endless.url("/pg1001"));
  // Page 1000 is still fetched; its link to /pg1001 is the one refused. The walk then fails
  // instead of returning the 1000 values it has read.
  EXPECT_EQ(endless.exchanges().size(), 1000u);
}

// Each expected pair is a path and the text below its header, with the header line itself left
// out.
TEST(BitbucketSplitDiff, FilesFollowTheirHeadersAndWhatPrecedesAHeaderIsDropped) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The expected value is an ordered list of pairs, so the order of the files is checked too.
  struct Case {
    const char* diff;
    Pairs expected;
  };
  // In the second row the path follows the last " b/", giving "d", and CRLF line ends become LF. A
  // header without " b/" serves whole as the path. Two headers in a row leave an empty section for
  // the first. A "diff --git" with nothing after it is no header and stays as content. A header
  // whose path is empty drops its own lines, so "+lost" is not added to any file.
  const std::vector<Case> cases = {
      {"preamble\ndiff --git a/x b/y\n@@ -1 +1 @@", {{"y", "@@ -1 +1 @@"}}},
      {"diff --git a/a b/c b/d\r\nindex 1..2\r\n--- a\r\n+++ b\r\n", {{"d", "index 1..2\n--- a\n+++ b"}}},
      {"diff --git nothing here\n+x\n", {{"diff --git nothing here", "+x"}}},
      {"diff --git a/p b/p\ndiff --git a/q b/q\n-z", {{"p", ""}, {"q", "-z"}}},
      {"diff --git a/p b/p\ndiff --git\n", {{"p", "diff --git"}}},
      {"diff --git a/x b/\n+lost\ndiff --git a/k b/k\n+kept", {{"k", "+kept"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(BitbucketForge::split_diff_by_file(c.diff), c.expected) << c.diff;
}

// Checks two directions: the state filter turned into query parameters, and the provider's words
// turned into lower-case ones.
TEST_F(BitbucketForgeTest, ListingSendsEveryStateAndLowersBitbucketsWords) {
  // "declined" is given in lower case and still recognised. SUPERSEDED is the one word that is not
  // simply lowered: it becomes "closed".
  fake_.json(std::string("GET ") + kPulls,
             page({pr(4, "SUPERSEDED"), pr(3, "declined"), pr(2, "MERGED"), pr(1, "OPEN")}));
  auto prs = bitbucket().list_pull_requests(PullRequestState::All);
  std::vector<std::string> states;
  for (const auto& p : prs) {
    states.push_back(p.state);
    EXPECT_FALSE(p.draft);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"closed", "declined", "merged", "open"}));
  // The state parameter is repeated once per state, all four being named for All. Closed drops
  // OPEN and keeps the other three.
  const std::string all =
      std::string(kPulls) + "?state=OPEN&state=MERGED&state=DECLINED&state=SUPERSEDED&pagelen=50&sort=-updated_on";
  EXPECT_EQ(targets().back(), all);
  EXPECT_TRUE(logs_.contains("info vornelith::forge::bitbucket: Bitbucket list_pull_requests URL: " + fake_.url(all)));
  bitbucket().list_pull_requests(PullRequestState::Closed);
  EXPECT_EQ(targets().back(), std::string(kPulls) + "?state=MERGED&state=DECLINED&state=SUPERSEDED&pagelen=50&sort=-updated_on");
  bitbucket().list_pull_requests(PullRequestState::Open);
  EXPECT_EQ(targets().back(), std::string(kPulls) + "?state=OPEN&pagelen=50&sort=-updated_on");
}

// A single pull request read is repeated after a failed connection, whereas a page walk is not.
// Both parts run against the same dead address.
TEST_F(BitbucketForgeTest, ReadsAreTriedThreeTimesOnAClosedPort) {
  issues::TrackerEndpoints dead = issues::tracker_endpoints();
  // A port with no listener makes the connection itself fail, so there is no HTTP status involved
  // and the request can be tried again.
  dead.bitbucket_api = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  issues::ScopedTrackerEndpoints scoped(dead);
  // Turns on debug output for the HTTP code, because the attempt lines searched for below are
  // written there.
  DebugLevel debug("vornelith::http");
  auto f = failure([&] { bitbucket().get_pull_request(1); });
  EXPECT_EQ(f.code, "forge");
  EXPECT_TRUE(f.text.starts_with("Bitbucket API request failed: ")) << f.text;
  EXPECT_TRUE(logs_.contains("attempt 1/3"));
  EXPECT_TRUE(logs_.contains("attempt 2/3"));
  // Commit statuses are a page walk: sent once.
  const size_t retried = logs_.lines().size();
  EXPECT_TRUE(failure([&] { bitbucket().list_checks("abc"); }).text.starts_with("Bitbucket API request failed: "));
  for (size_t i = retried; i < logs_.lines().size(); ++i) EXPECT_EQ(logs_.lines()[i].find("transient"), std::string::npos);
}

// Reviewers and participants are two lists that overlap, and the merged rows must name each person
// once, with the state taken from the participant record.
TEST_F(BitbucketForgeTest, DetailListsReviewersThenParticipantsWithoutTheAuthor) {
  Json detail = pr(9, "OPEN");
  // With no commit on the source side, head_sha falls back to the branch name, "feat".
  detail["source"].erase("commit");
  detail["description"] = nullptr;
  detail["author"] = user("Author Name", "Auth", nullptr, "https://av/author");
  // The first reviewer is the author, since "auth" matches the nickname "Auth" without regard to
  // case, and is left out. "Cy" has neither nickname nor user name, so the display name is used.
  detail["reviewers"] = Json::array({user("A", "auth"), user("Amy", "amy", nullptr, "https://av/amy-own"),
                                     user("Bob", nullptr, "bob", "https://av/bob-own"), user("Cy")});
  // "AMY" matches the reviewer "amy", and approved wins over a state of changes_requested. Bob is
  // not approved, so his state counts. Dee was never a reviewer and is appended as pending. The
  // author is dropped from this list too.
  detail["participants"] = Json::array(
      {{{"user", user("Amy", "AMY", nullptr, "https://av/amy")}, {"role", "REVIEWER"}, {"approved", true},
        {"state", "changes_requested"}},
       {{"user", user("Bob", nullptr, "bob")}, {"role", "REVIEWER"}, {"approved", false}, {"state", "changes_requested"}},
       {{"user", user("Dee", "dee")}, {"role", "PARTICIPANT"}, {"approved", false}, {"state", nullptr}},
       {{"user", user("Author Name", "auth")}, {"role", "PARTICIPANT"}, {"approved", true}}});
  fake_.json(std::string("GET ") + kPulls + "/9", detail);
  // The counts are summed over both pages: 2 + 5 = 7 added, 1 + 0 = 1 removed, in 2 files.
  fake_.json(std::string("GET ") + kPulls + "/9/diffstat", page({stat("modified", "a", "a", 2, 1)}, fake_.url("/stats2")));
  fake_.json("GET /stats2", page({stat("added", nullptr, "b", 5, 0)}));
  auto d = bitbucket().get_pull_request_detail(9);
  EXPECT_EQ(d.head_sha, "feat");
  EXPECT_EQ(d.author, "Auth");
  EXPECT_EQ(d.author_avatar_url, "https://av/author");
  EXPECT_FALSE(d.description);
  EXPECT_FALSE(d.mergeable);
  EXPECT_TRUE(d.labels.empty());
  EXPECT_EQ(d.additions, 7);
  EXPECT_EQ(d.deletions, 1);
  EXPECT_EQ(d.changed_files, 2);
  std::vector<std::string> rows;
  for (const auto& r : d.reviewers) rows.push_back(codec::to_json_text(r));
  // The avatar comes from the participant record where there is one: Amy gets that address rather
  // than her reviewer one, and Bob gets null although his reviewer record had one.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      R"({"username":"amy","state":"approved","avatar_url":"https://av/amy"})",
                      R"({"username":"bob","state":"changes_requested","avatar_url":null})",
                      R"({"username":"Cy","state":"pending","avatar_url":null})",
                      R"({"username":"dee","state":"pending","avatar_url":null})"}));

  // A failed statistics page leaves the counts at 0; the detail still succeeds.
  fake_.on("GET /stats2", {500, {}, ""});
  auto quiet = bitbucket().get_pull_request_detail(9);
  EXPECT_EQ(quiet.additions + quiet.deletions + quiet.changed_files, 0);
  EXPECT_EQ(quiet.reviewers.size(), 4u);
}

// Decoding is strict about keys it needs and their types, but ignores unknown keys and accepts
// nulls and empty objects where a value is optional.
TEST(BitbucketPRDetailRecord, DecodesStrictlyAndNamesTheFirstMissingKeyInOrder) {
  // Holds the required keys plus the odd cases: a null commit, empty links, an empty merge_commit
  // and unknown members. The later cases each start from a copy of it and break one thing.
  const Json minimal = Json::parse(
      R"({"id":1,"title":"T","state":"OPEN","source":{"branch":{"name":"f"},"commit":null},)"
      R"("destination":{"branch":{"name":"m"}},"links":{"html":{"href":"h"},"extra":[1,2]},)"
      R"("author":{"display_name":"A","links":{}},"merge_commit":{},"unknown":{"deep":null}})");
  auto pr = codec::from_json_text<BitbucketPRDetail>(minimal.dump());
  EXPECT_FALSE(pr.source.commit);
  EXPECT_FALSE(pr.author.avatar());
  EXPECT_FALSE(pr.merge_commit->hash);
  EXPECT_FALSE(pr.participants);

  // Returns a marker when decoding succeeds, so a record that should have been refused fails the
  // comparison instead of passing unnoticed.
  auto refused_text = [](const std::string& text) -> std::string {
    try {
      codec::from_json_text<BitbucketPRDetail>(text);
    } catch (const codec::DecodeError& e) {
      return e.what();
    }
    return "(decoded)";
  };
  auto refused = [&](const Json& j) { return refused_text(j.dump()); };
  // The author is erased first, yet the title is reported: the error follows the record's field
  // order, not the order of removal.
  Json both = minimal;
  both.erase("author");
  both.erase("title");
  EXPECT_TRUE(refused(both).starts_with("missing field `title`")) << refused(both);
  Json fractional = minimal;
  fractional["id"] = 1.5;
  EXPECT_TRUE(refused(fractional).starts_with("invalid type: floating point")) << refused(fractional);
  // A missing key inside a nested record is reported by its own name, as is the missing `approved`
  // inside a participant below.
  Json no_branch = minimal;
  no_branch["source"].erase("branch");
  EXPECT_TRUE(refused(no_branch).starts_with("missing field `branch`"));
  Json no_approved = minimal;
  no_approved["participants"] = Json::array({{{"user", {{"display_name", "P"}}}, {"role", "R"}}});
  EXPECT_TRUE(refused(no_approved).starts_with("missing field `approved`"));
  // Position 1 is just after the opening brace, so `id` appears twice. This has to be done on the
  // text, because a JSON object in memory keeps one value per key.
  EXPECT_TRUE(refused_text(minimal.dump().insert(1, "\"id\":2,")).find("duplicate field `id`") != std::string::npos);
}

// Two requests feed one list: the statistics decide which files appear and their counts, and the
// diff adds the patch by path.
TEST_F(BitbucketForgeTest, FilesPairTheStatisticsWithTheDiffsSections) {
  // The removed file takes its path from the old side. previous_path is set for the rename but
  // stays null for a.c, which has the same path on both sides. "merge conflict" is reported as
  // modified.
  fake_.json(std::string("GET ") + kPulls + "/3/diffstat",
             page({stat("modified", "a.c", "a.c", 1, 1), stat("removed", "gone.c", nullptr, 0, 4),
                   stat("renamed", "old.c", "new.c", 0, 0), stat("merge conflict", "m.c", "m.c", 2, 2)}));
  // There are sections for a.c and gone.c only, so new.c and m.c get a null patch rather than an
  // empty one.
  fake_.on(std::string("GET ") + kPulls + "/3/diff",
           {200, {}, "diff --git a/a.c b/a.c\n@@ -1 +1 @@\n-x\n+y\ndiff --git a/gone.c b/gone.c\n-all\n"});
  std::vector<std::string> rows;
  for (const auto& f : bitbucket().list_pull_request_files(3)) rows.push_back(codec::to_json_text(f));
  EXPECT_EQ(rows, (std::vector<std::string>{
                      R"({"path":"a.c","status":"modified","additions":1,"deletions":1,"patch":"@@ -1 +1 @@\n-x\n+y","previous_path":null})",
                      R"({"path":"gone.c","status":"removed","additions":0,"deletions":4,"patch":"-all","previous_path":null})",
                      R"({"path":"new.c","status":"renamed","additions":0,"deletions":0,"patch":null,"previous_path":"old.c"})",
                      R"({"path":"m.c","status":"modified","additions":2,"deletions":2,"patch":null,"previous_path":null})"}));
  // Stays false if the diff was never requested, so the check covers both that the request was
  // made and its Accept header.
  bool asked_plain = false;
  for (const auto& ex : fake_.exchanges())
    if (ex.target.ends_with("/3/diff")) asked_plain = ex.header("Accept") == std::optional<std::string>("text/plain");
  EXPECT_TRUE(asked_plain);

  // No diff: every file without a patch. A failed statistics page fails the list.
  fake_.on(std::string("GET ") + kPulls + "/3/diff", {404, {}, ""});
  for (const auto& f : bitbucket().list_pull_request_files(3)) EXPECT_FALSE(f.patch) << f.path;
  // The diff is optional but the statistics are not: a refused second page fails the list, since
  // returning one page would hide files. The detail call above, by contrast, accepts missing
  // statistics.
  fake_.json(std::string("GET ") + kPulls + "/3/diffstat", page({stat("added", nullptr, "x", 1, 0)}, fake_.url("/s2")));
  fake_.on("GET /s2", {403, {}, ""});
  auto f = failure([&] { bitbucket().list_pull_request_files(3); });
  EXPECT_EQ(f.code, "provider_auth");
  EXPECT_EQ(f.text, "Bitbucket error: access denied (403)");
}

// The five states sit on two pages, so the list of words also shows that the second page is read
// and appended in order.
TEST_F(BitbucketForgeTest, ChecksAreCommitStatusesOverEveryPageAndHaveNoLogs) {
  auto status = [](const char* state) { return Json{{"state", state}, {"name", state}, {"url", "https://ci"}}; };
  fake_.json("GET /2.0/repositories/team/repo/commit/abc/statuses",
             page({status("SUCCESSFUL"), status("FAILED")}, fake_.url("/st2")));
  fake_.json("GET /st2", page({status("INPROGRESS"), status("STOPPED"), status("PAUSED")}));
  std::vector<std::string> words;
  auto checks = bitbucket().list_checks("abc");
  for (const auto& c : checks) {
    words.push_back(c.status);
    EXPECT_FALSE(c.id);
  }
  // PAUSED stands for a word the client does not map: it becomes "neutral" instead of failing the
  // list.
  EXPECT_EQ(words, (std::vector<std::string>{"success", "failure", "pending", "error", "neutral"}));
  EXPECT_EQ(targets().front(), "/2.0/repositories/team/repo/commit/abc/statuses?pagelen=100");

  // The log request fails without contacting the server, so the count of exchanges must not move.
  const size_t sent = fake_.exchanges().size();
  auto f = failure([&] { bitbucket().get_check_log("anything"); });
  EXPECT_EQ(f.code, "forge");
  EXPECT_EQ(f.text, "Build logs are not available via Bitbucket commit statuses. Check the build URL for details.");
  EXPECT_EQ(fake_.exchanges().size(), sent);
}

// Each round replaces the answer and asks again. The third body has just a display name, which is
// not used as a fallback here, unlike in the reviewer list.
TEST_F(BitbucketForgeTest, TheUserIsTheNicknameElseTheUserNameElseUnknown) {
  struct Case {
    Json body;
    const char* name;
  };
  for (const Case& c : {Case{{{"nickname", "nick"}, {"username", "user"}}, "nick"}, Case{{{"username", "user"}}, "user"},
                        Case{{{"display_name", "D"}}, "unknown"}}) {
    fake_.json("GET /2.0/user", c.body);
    EXPECT_EQ(bitbucket().get_authenticated_username(), c.name);
  }
}

// Names are placed in the path, so reserved characters must be encoded, and a name that is itself
// a dot segment has to be refused.
TEST_F(BitbucketForgeTest, WorkspaceSlugAndShaStayOneSegmentAndDotSegmentsSendNothing) {
  // "../x" becomes ..%2Fx, one segment, so it cannot climb out of the workspace. The ? and # of
  // the SHA are encoded as well; bare, they would begin a query or a fragment.
  fake_.json("GET /2.0/repositories/my%20team/..%2Fx/commit/a%3Fb%23c/statuses", page(Json::array()));
  EXPECT_TRUE(client(ForgeType::Bitbucket, "my team", "../x").list_checks("a?b#c").empty());
  EXPECT_EQ(targets(), (std::vector<std::string>{"/2.0/repositories/my%20team/..%2Fx/commit/a%3Fb%23c/statuses?pagelen=100"}));
  // Encoding does not help with a lone "." or "..", because dots are not escaped and URL handling
  // may resolve such a segment away. Each of the three positions has its own message.
  EXPECT_EQ(failure([&] { client(ForgeType::Bitbucket, "..", "r").get_pull_request(1); }).text, "Invalid workspace: ..");
  EXPECT_EQ(failure([&] { client(ForgeType::Bitbucket, "w", ".").list_checks("s"); }).text, "Invalid repository slug: .");
  EXPECT_EQ(failure([&] { bitbucket().list_checks(".."); }).text, "Invalid commit SHA: ..");
  // The one request is the encoded listing at the top; the three refusals added none.
  EXPECT_EQ(fake_.exchanges().size(), 1u);
}

TEST_F(BitbucketForgeTest, FriendlyErrorsRepositoriesAndWorkspaceListAddresses) {
  // The message is used only if it is a string under an `error` object. Text that is not JSON,
  // another shape, a number or a flat error comes back as the whole body.
  EXPECT_EQ(bitbucket::bitbucket_friendly_error(R"({"error":{"message":"No such repo"}})"), "No such repo");
  for (const char* body : {"plain", R"({"other":1})", R"({"error":{"message":5}})", R"({"error":"flat"})"})
    EXPECT_EQ(bitbucket::bitbucket_friendly_error(body), body);

  // Only an ssh clone link is offered, so clone_url falls back to the html address. The owner is
  // the part of full_name before the slash, and the missing branch becomes "main".
  auto repo = codec::from_json_text<BitbucketRepoItem>(
      R"({"full_name":"ws/r","name":"r","is_private":true,"updated_on":"t",)"
      R"("links":{"html":{"href":"https://bb/ws/r"},"clone":[{"name":"ssh","href":"git@bb:ws/r.git"}]}})");
  EXPECT_EQ(codec::to_json_text(std::move(repo).into_forge_repo()),
            R"({"full_name":"ws/r","owner":"ws","name":"r","clone_url":"https://bb/ws/r","description":null,)"
            R"("default_branch":"main","private":true,"updated_at":"t"})");

  // The slash in the workspace is encoded so it stays one segment. The search is encoded inside
  // literal quotes, and an empty search adds no q parameter at all.
  EXPECT_EQ(bitbucket::bitbucket_workspace_repos_url("my team/x", 12, std::string("a b")),
            fake_.url("/2.0/repositories/my%20team%2Fx?sort=-updated_on&pagelen=50&page=12&q=name~\"a%20b\""));
  EXPECT_EQ(bitbucket::bitbucket_workspace_repos_url("w", 1, std::string("")),
            fake_.url("/2.0/repositories/w?sort=-updated_on&pagelen=50&page=1"));
}

}  // namespace
}  // namespace vornelith::forge
