// The pull-request commands that talk to the forge, through the command table, the real forge
// clients and a fake forge on 127.0.0.1: creation from a real publish and its account choice,
// the queries and the provider queue, the review data's two waves, the thread workflow, verdicts
// and the merge on the forge with its flags.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "accounts/forge_clients.hpp"
#include "common/codec.hpp"
#include "db/database.hpp"
#include "pull_requests_fixture.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "state/provider_queue.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace vornelith::testing {
namespace {

namespace prs = session::pull_requests;
using Json = codec::Json;

// Runs the commands by name against answers set for a method and path on the fake forge, then
// checks the result, the requests sent, the events and the stored state. An answer stays until the
// test replaces it, so some tests lead one route through a series of failures. ForgeCommands adds
// helpers that read the recorded requests and the event queue. Requests pile up over a test, so a
// test that expects none to be sent compares counts taken before and after, unless nothing was
// sent earlier.
Json github_pr(int64_t number, const std::string& head, const std::string& state = "open") {
  return {{"number", number}, {"html_url", "https://forge.test/pr/" + std::to_string(number)}, {"title", "T"},
          {"state", state}, {"draft", false}, {"head", {{"ref", head}, {"sha", "abc123"}}},
          {"base", {{"ref", "main"}}}, {"user", {{"login", "alice"}}}};
}

// The tests name a thread by the node id of its comment, while the reply route uses the numeric
// id: the comment with id 1 and node t1 is answered at comments/1/replies.
Json comment(int64_t id, const std::string& node, const std::string& login, const std::string& body) {
  return {{"id", id}, {"node_id", node}, {"user", {{"login", login}}}, {"body", body}, {"created_at", "t"}};
}

class ForgeCommands : public PullRequestTest {
 protected:
  void SetUp() override {
    PullRequestTest::SetUp();
    // The cooldowns are kept outside the fixture. Ones left by a 401 in an earlier test could
    // change the number of reconnect events seen in this one.
    accounts::account_health::clear_all_auth_cooldowns();
    origin_on_forge(forge::ForgeType::GitHub);
    pr_route = std::string(kGitHubRepo) + "/pulls/42";
  }
  // Returns the body of the last request on the route, with the query cut off before comparing: a
  // target ending in /pulls?state=open counts as /pulls. The text (none) tells a request that was
  // not made from one with an empty body.
  std::string body_of(const std::string& route) {
    std::string body = "(none)";
    for (const auto& ex : forge.exchanges())
      if (ex.method + " " + ex.target.substr(0, ex.target.find('?')) == route) body = ex.body;
    return body;
  }
  size_t sent_to(const std::string& route) {
    size_t n = 0;
    for (const auto& r : forge_routes()) n += r == route;
    return n;
  }
  // Empties the whole queue and keeps the payloads of one name. Events of other names are lost, so
  // a second call sees only what was sent since.
  std::vector<std::string> named(const std::string& event) {
    std::vector<std::string> out;
    for (const auto& e : drain())
      if (e.name == event) out.push_back(e.payload_json);
    return out;
  }
  // The checkpoint id has to be present, yet creation succeeds with cp-none, an id the tests give
  // to no checkpoint.
  Json create_request(const std::string& session_id) {
    return {{"session_id", session_id}, {"title", "Add it"}, {"description", "Body"}, {"base_branch", "main"},
            {"draft", false}, {"target_checkpoint_id", "cp-none"}};
  }
  // Takes its argument by value and adds the project and number 42 to it. A test that needs
  // another number overwrites it afterwards.
  Json at_pr(Json more = Json::object()) {
    more["project_id"] = project_id;
    more["pr_number"] = 42;
    return more;
  }
  std::string pr_route;
};

// ----- creation ---------------------------------------------------------------------------------------

TEST_F(ForgeCommands, CreationPublishesCreatesAndRecords) {
  add_account("acct", "tok-1", "main", "", true);
  const auto id = add_session();
  // Puts the session's branch ahead of main. Without a commit of its own the request would be
  // refused as not ready.
  checkpoint(id, {{"work.txt", "done\n"}});
  const std::string branch = branch_of(id);
  forge.json(std::string("POST ") + kGitHubRepo + "/pulls", github_pr(7, branch));
  drain();
  const Json pr = run("create_pull_request", {{"request", create_request(id)}});
  EXPECT_EQ(pr["number"], 7);
  // The body is compared as text, so key order counts. The checkpoint id is not passed on to the
  // forge.
  EXPECT_EQ(body_of(std::string("POST ") + kGitHubRepo + "/pulls"),
            R"({"title":"Add it","body":"Body","head":")" + branch + R"(","base":"main","draft":false})");
  // The test does not push the branch itself, so finding it at origin shows that the command
  // published it.
  EXPECT_TRUE(tip(origin, "refs/heads/" + branch));
  EXPECT_EQ(db.query_value<int64_t>("SELECT pr_number FROM sessions_v2 WHERE id = ?1", id), 7);
  EXPECT_EQ(manager->get_session(id)->pr_state, "open");
  EXPECT_EQ(ruzorivuv::SessionMeta::load(bare, short_sid_for_session_id(id)).pr_number, 7u);
  // The association links the creating session too, then the command tells it once more.
  EXPECT_EQ(named("session:pr_updated").size(), 2u);

  // The array form reads the same six values.
  const auto second = add_session();
  checkpoint(second, {{"other.txt", "x\n"}});
  forge.json(std::string("POST ") + kGitHubRepo + "/pulls", github_pr(8, branch_of(second)));
  // The values follow the order of the object form: session, title, description, base branch,
  // draft, checkpoint.
  EXPECT_EQ(run("create_pull_request",
                {{"request", Json::array({second, "Add it", "Body", "main", false, "cp-none"})}})["number"],
            8);
}

TEST_F(ForgeCommands, CreationRefusals) {
  // No session x exists, but the error names the missing field: the request is read in full before
  // the session is looked up.
  Json missing = create_request("x");
  missing.erase("target_checkpoint_id");
  EXPECT_NE(fails("create_pull_request", {{"request", missing}}).find("missing field `target_checkpoint_id`"),
            std::string::npos);
  // Given as text because a Json object built in code holds each key once and could not carry the
  // second title.
  EXPECT_NE(failure_text([] {
              codec::from_json_text<prs::CreatePRRequest>(
                  R"({"session_id":"s","title":"a","title":"b","description":"","base_branch":"m","draft":false,"target_checkpoint_id":"c"})");
            }).find("duplicate field `title`"),
            std::string::npos);
  // The list of origin's refs is taken before and after, so a refused request that had still
  // pushed something would show.
  const auto refs_before = git_ok(origin, {"for-each-ref"});
  EXPECT_EQ(fails("create_pull_request", {{"request", create_request("no-such-session")}}),
            "not_found: Not found: Session not found");
  EXPECT_EQ(git_ok(origin, {"for-each-ref"}), refs_before);

  // No account for the host.
  const auto id = add_session();
  // The session has work to publish, so the account is the only thing it lacks.
  checkpoint(id, {{"work.txt", "done\n"}});
  EXPECT_EQ(fails("create_pull_request", {{"request", create_request(id)}}),
            "forge: No account saved for github.com. Add one in Settings > Accounts.");
  // Nothing ahead of the base: the readiness text, after the publish.
  add_account("acct", "tok-1", "main");
  const auto idle = add_session();
  // Its one checkpoint is on origin's main already.
  const std::string landed = checkpoint(idle, {{"landed.txt", "x\n"}});
  // With its one commit on origin's main, the session's branch is zero commits ahead, which is
  // what the refusal is about.
  git_ok(bare, {"push", "-q", origin.string(), landed + ":refs/heads/main"});
  EXPECT_EQ(fails("create_pull_request", {{"request", create_request(idle)}}),
            "invalid_operation: Invalid operation: There are no changes ahead of main yet, so a pull request is not "
            "ready.");
  // The branch is published even though no request is created, because readiness is judged after
  // the publish.
  EXPECT_TRUE(tip(origin, "refs/heads/" + branch_of(idle)));
  // Counts over the whole test: none of the refusals above reached the forge's create route.
  EXPECT_EQ(sent_to(std::string("POST ") + kGitHubRepo + "/pulls"), 0u);
}

TEST_F(ForgeCommands, CreationChoosesTheHostsFirstAccountWhenTheRecordedOneCannotServe) {
  add_account("acct-b", "tok-b", "b-label");
  // Added after acct-b and still the one expected, so the host's first account is not simply the
  // oldest.
  add_account("acct-a", "tok-a", "a-label");
  struct Case {
    const char* name;
    std::function<void()> record;
  };
  const std::vector<Case> cases = {
      {"the recorded account was deleted",
       [&] {
         // The account is recorded on the project before it is deleted, so the command starts from
         // a project whose chosen account has gone.
         add_account("gone", "tok-gone", "z", "", true);
         db::delete_forge_token(db, "gone");
       }},
      {"the recorded account is of another host", [&] { add_account("elsewhere", "tok-x", "x", "gitlab.example", true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.record();
    // The client factory adds one entry for each client it makes. After the clear, a list of
    // exactly one tok-a shows that no client was built with another account's token.
    tokens.clear();
    const auto id = add_session();
    checkpoint(id, {{"f.txt", "x\n"}});
    forge.json(std::string("POST ") + kGitHubRepo + "/pulls", github_pr(9, branch_of(id)));
    run("create_pull_request", {{"request", create_request(id)}});
    // The choice is written back to the project, so later commands start from an account that can
    // serve the host.
    EXPECT_EQ(recorded_account(), "acct-a");
    EXPECT_EQ(tokens, std::vector<std::string>{"tok-a"});
    // A token saved for another host must not be sent to this one, not even in a first attempt
    // that fails.
    for (const auto& ex : forge.exchanges()) EXPECT_NE(ex.header("Authorization"), "Bearer tok-x");
  }
}

// ----- queries -------------------------------------------------------------------------------------------

TEST_F(ForgeCommands, ListingReportsAuthFailuresAndKeepsFourInFlight) {
  add_account("acct", "tok-1", "main", "", true);
  forge.on(std::string("GET ") + kGitHubRepo + "/pulls", {401, {}, R"({"message":"Bad credentials"})"});
  // Both calls report the same error, but the account is reported only once: the count below is 1
  // and not 2.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(fails("list_project_pull_requests", {{"project_id", project_id}}),
              "provider_auth: GitHub error: Bad credentials (401)");
  EXPECT_EQ(named("forge:reconnect_needed").size(), 1u);
  EXPECT_EQ(app_.git_provider_queue->available(), 4u);

  // Five listings on a slow forge: four hold permits while the fifth waits. The first answer is
  // held until the fifth is waiting (no permit comes back before it), however late the scheduler
  // starts the fifth thread.
  std::atomic<size_t> most_in_flight{0}, most_waiting{0};
  // The exchange gives true to one request only, so a single answer is held back while the others
  // go on.
  std::atomic<bool> first{true};
  LoopbackHttpServer slow([&](const HttpExchange&) {
    if (first.exchange(false)) {
      // The deadline bounds the wait. If no listing ever queues up, the test fails on its counts
      // after 20 s instead of hanging.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (app_.git_provider_queue->waiting() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    most_in_flight = std::max<size_t>(most_in_flight, 4 - app_.git_provider_queue->available());
    most_waiting = std::max<size_t>(most_waiting, app_.git_provider_queue->waiting());
    // Holds each answer for a moment so that the listings overlap on the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return HttpReply{200, {}, Json::array({github_pr(1, "x")}).dump()};
  });
  prs::set_forge_client_factory([&](const forge::ForgeInfo& info, const std::string& token,
                                    const std::optional<std::string>& user, bool oauth) {
    forge::ForgeInfo aimed = info;
    aimed.hostname = "127.0.0.1:" + std::to_string(slow.port());
    return forge::ForgeClient::make(aimed, token, user, oauth);
  });
  // The cached client still points at the fixture's own fake. Unless it is dropped, the listings
  // would go there and the slow server would see none of them.
  forget_resolutions();
  std::vector<std::jthread> listings;
  for (int i = 0; i < 5; ++i)
    listings.emplace_back([&] { prs::list_project_pull_requests_for_state(app_, project_id, std::nullopt, false); });
  // Destroying the jthreads joins them, so all five listings have ended before the counters are
  // read.
  listings.clear();
  EXPECT_EQ(most_in_flight.load(), 4u);
  EXPECT_EQ(most_waiting.load(), 1u);
  EXPECT_EQ(app_.git_provider_queue->available(), 4u);
}

TEST_F(ForgeCommands, StateFilterAndTheStoredLink) {
  add_account("acct", "tok-1", "main");
  forge.json(std::string("GET ") + kGitHubRepo + "/pulls", Json::array());
  // Only the exact lower-case words count. Closed and ALL fall back to open, as a null filter
  // does, which gives the three leading open entries and the last one.
  for (const char* given : {"Closed", "ALL", "open", "closed", "all"}) run("list_project_pull_requests", {{"project_id", project_id}, {"pr_state", given}});
  run("list_project_pull_requests", {{"project_id", project_id}, {"pr_state", nullptr}});
  std::vector<std::string> states;
  for (const auto& ex : forge.exchanges()) {
    auto at = ex.target.find("state=");
    // Skips the six characters of state= and stops at the next ampersand. If state is the last
    // parameter, find returns npos and the oversized length is cut at the end of the string.
    states.push_back(ex.target.substr(at + 6, ex.target.find('&', at) - at - 6));
  }
  EXPECT_EQ(states, (std::vector<std::string>{"open", "open", "open", "closed", "all", "open"}));

  // Has a number and a URL but no state, which is not enough for a stored link, so the command
  // answers null.
  const auto bare_link = add_session(false, "", [](session::SessionInfo& s) {
    s.pr_number = 3;
    s.pr_url = "u";
  });
  EXPECT_TRUE(run("get_session_pull_request", {{"session_id", bare_link}}).is_null());
  const auto linked = add_session(false, "", [](session::SessionInfo& s) {
    s.pr_number = 3;
    s.pr_url = "u";
    s.pr_state = "open";
    s.branch_name.reset();
  });
  // What the session does not store comes back empty: no title, no base branch, and an empty head
  // branch because the session's own was reset.
  EXPECT_EQ(run("get_session_pull_request", {{"session_id", linked}}).dump(),
            R"({"number":3,"url":"u","title":"","state":"open","draft":false,"head_branch":"","base_branch":""})");
}

// ----- review data ----------------------------------------------------------------------------------------

TEST_F(ForgeCommands, ReviewDataWavesAndTheirFailures) {
  add_account("acct", "tok-1", "main", "", true);
  // The head's sha abc123 is part of the check-runs path, so the checks can be asked for only
  // after the detail has arrived. This is what makes a second wave necessary.
  forge.json("GET " + pr_route, github_pr(42, "f"));
  forge.json("GET " + pr_route + "/files", Json::array({{{"filename", "a.c"}, {"status", "modified"},
                                                         {"additions", 1}, {"deletions", 0}}}));
  forge.json("GET /api/v3/user", {{"login", "ana"}});
  forge.json("GET " + pr_route + "/comments", Json::array({comment(1, "t1", "bob", "fix (t:done)")}));
  // No thread is reported as resolved, so the status below rests on the marker in bob's comment
  // alone.
  forge.json("POST /api/graphql", {{"data", {{"repository", {{"pullRequest", {{"reviewThreads", {{"nodes", Json::array()}}}}}}}}}});
  forge.json(std::string("GET ") + kGitHubRepo + "/commits/abc123/check-runs",
             {{"check_runs", Json::array({{{"id", 5}, {"name", "ci"}, {"status", "completed"}, {"conclusion", "success"}}})}});
  Json data = run("load_pr_review_data", at_pr());
  EXPECT_EQ(data["forge_username"], "ana");
  auto cached_name = [&]() -> std::optional<std::string> {
    std::shared_lock lock(app_.forge_username_cache->mutex);
    auto it = app_.forge_username_cache->names.find("acct");
    if (it == app_.forge_username_cache->names.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(cached_name(), "ana");
  EXPECT_EQ(data["checks"][0]["name"], "ci");
  EXPECT_EQ(data["threads"][0]["derived_status"], "completed");  // seen from the author, alice

  // The user name fails: null, the rest complete.
  forge.on("GET /api/v3/user", {500, {}, ""});
  {
    std::unique_lock lock(app_.forge_username_cache->mutex);
    // A value the forge did not send. It shows that a failed lookup leaves the cache alone, and
    // that the answer is null and not filled from the cache.
    app_.forge_username_cache->names["acct"] = "earlier";
  }
  data = run("load_pr_review_data", at_pr());
  EXPECT_TRUE(data["forge_username"].is_null());
  EXPECT_EQ(data["files"].size(), 1u);
  EXPECT_EQ(cached_name(), "earlier");  // left as it was

  // The checks fail: an empty list and one warning.
  forge.on(std::string("GET ") + kGitHubRepo + "/commits/abc123/check-runs", {502, {}, ""});
  {
    LogCapture logs;
    data = run("load_pr_review_data", at_pr());
    EXPECT_EQ(data["checks"], Json::array());
    // Counts matching lines instead of asking whether one exists, so a warning logged twice would
    // fail.
    size_t warnings = 0;
    for (const auto& l : logs.lines()) warnings += l.find("Failed to fetch PR checks: ") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
  }

  // Detail and files fail: the detail's error, and no second wave.
  forge.on("GET " + pr_route, {404, {}, ""});
  // The two failures have different codes, so the 404 in the error shows that the detail's failure
  // is the one reported.
  forge.on("GET " + pr_route + "/files", {500, {}, ""});
  // The comments belong to the second wave, so an unchanged count means that wave was not started.
  const size_t threads_before = sent_to("GET " + pr_route + "/comments");
  EXPECT_EQ(fails("load_pr_review_data", at_pr()), "forge: GitHub error: not found (404)");
  EXPECT_EQ(sent_to("GET " + pr_route + "/comments"), threads_before);

  // A 401 is reported by the review data, not by the files command.
  drain();
  forge.on("GET " + pr_route + "/files", {401, {}, ""});
  EXPECT_EQ(fails("list_pull_request_files", at_pr()), "provider_auth: GitHub error: authentication failed (401)");
  EXPECT_TRUE(named("forge:reconnect_needed").empty());
  // The detail works again, so the 401 from the files is the error that remains. The event count
  // of 1 below also shows that the files command's own 401 did not use up the report.
  forge.json("GET " + pr_route, github_pr(42, "f"));
  EXPECT_EQ(fails("load_pr_review_data", at_pr()), "provider_auth: GitHub error: authentication failed (401)");
  EXPECT_EQ(named("forge:reconnect_needed").size(), 1u);
}

TEST_F(ForgeCommands, ThreadStatusTable) {
  using forge::ThreadStatus;
  auto c = [](const std::string& author, const std::string& body) {
    forge::ReviewComment rc;
    rc.author = author;
    rc.body = body;
    return rc;
  };
  struct Case {
    const char* name;
    bool resolved;
    std::vector<forge::ReviewComment> comments;
    ThreadStatus status;
  };
  // A marker counts when it ends the body, trailing blanks aside, is in lower case and comes from
  // the right side: ready from the user, done from someone else. So "done (t:ready)\n " counts,
  // while "(T:READY)" and "(t:done)." do not. A sign-off survives later comments by the user, even
  // a ready marker, but not a later comment by another reviewer.
  const std::vector<Case> cases = {
      {"no comments", false, {}, ThreadStatus::Open},
      {"resolved whatever it says", true, {c("me", "x (t:ready)")}, ThreadStatus::Completed},
      {"own ready marker last", false, {c("rev", "why?"), c("me", "done (t:ready)\n ")}, ThreadStatus::ReadyForReview},
      {"a reviewer wrote after the ready marker", false, {c("me", "done (t:ready)"), c("rev", "no")}, ThreadStatus::Open},
      {"sign-off, then the author again", false,
       {c("me", "a (t:ready)"), c("rev", "ok (t:done)"), c("me", "thanks")}, ThreadStatus::Completed},
      {"sign-off, then another reviewer", false, {c("rev", "ok (t:done)"), c("rev2", "wait")}, ThreadStatus::Open},
      {"sign-off beats a later ready marker", false, {c("rev", "ok (t:done)"), c("me", "x (t:ready)")},
       ThreadStatus::Completed},
      {"marker in capitals or followed by a stop", false, {c("me", "x (T:READY)"), c("rev", "y (t:done).")},
       ThreadStatus::Open},
      {"markers of the wrong side", false, {c("rev", "x (t:ready)"), c("me", "y (t:done)")}, ThreadStatus::Open},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    forge::ReviewThread t;
    t.resolved = k.resolved;
    t.comments = k.comments;
    prs::derive_thread_status(t, "me");
    EXPECT_EQ(t.derived_status, k.status);
  }
  // An empty user name: comments without an author are the user's own.
  forge::ReviewThread t;
  t.comments = {c("", "x (t:ready)")};
  prs::derive_thread_status(t, "");
  EXPECT_EQ(t.derived_status, ThreadStatus::ReadyForReview);
}

// ----- the thread workflow and verdicts ----------------------------------------------------------------------

TEST_F(ForgeCommands, ThreadWorkflow) {
  add_account("acct", "tok-1", "main");
  const std::string replies = "POST " + pr_route + "/comments/1/replies";
  forge.json("GET " + pr_route + "/comments", Json::array({comment(1, "t1", "bob", "Why?")}));
  forge.json(replies, comment(2, "c2", "alice", "ok"));
  // The whole payload names only the project and the request, so a listener cannot tell from it
  // which thread changed.
  const std::string changed = R"({"projectId":")" + project_id + R"(","prNumber":42})";
  drain();
  // The text is sent as typed, with its blanks, then an empty line and the marker: "  x " becomes
  // "  x \n\n(t:ready)".
  run("mark_thread_ready", at_pr({{"thread_id", "t1"}, {"body", "  x "}}));
  EXPECT_EQ(body_of(replies), R"j({"body":"  x \n\n(t:ready)"})j");
  EXPECT_EQ(named("pr:review_threads_changed"), std::vector<std::string>{changed});

  // Blank bodies: the command's text, nothing sent, nothing told.
  const size_t sent = forge.exchanges().size();
  const std::vector<std::pair<std::string, std::string>> blanks = {
      {"mark_thread_ready", "A comment is required when marking ready"},
      {"sign_off_thread", "Sign-off comment is required"},
      {"reject_thread", "A comment is required when rejecting"}};
  // Spaces, tabs and line breaks alone count as blank, and each command refuses them with a text
  // of its own.
  for (const auto& [command, text] : blanks)
    EXPECT_EQ(fails(command, at_pr({{"thread_id", "t1"}, {"body", " \n\t "}})),
              "invalid_operation: Invalid operation: " + text);
  EXPECT_EQ(forge.exchanges().size(), sent);
  EXPECT_TRUE(drain().empty());

  // Sign-off whose resolve fails: its error, the reply stays, no event.
  forge.on("POST /api/graphql", {500, {}, ""});
  // The text (no error) is what failure_text gives when nothing was thrown, so this only asks that
  // the command fails, whatever the message.
  EXPECT_NE(fails("sign_off_thread", at_pr({{"thread_id", "t1"}, {"body", "good"}})), "(no error)");
  // The reply is on record although the command failed, so it is sent before the thread is
  // resolved and is not taken back.
  EXPECT_EQ(body_of(replies), R"j({"body":"good\n\n(t:done)"})j");
  EXPECT_TRUE(drain().empty());
  // Reject whose unresolve fails still replies, and tells.
  run("reject_thread", at_pr({{"thread_id", "t1"}, {"body", "not yet"}}));
  EXPECT_EQ(body_of(replies), R"({"body":"not yet"})");
  EXPECT_EQ(named("pr:review_threads_changed"), std::vector<std::string>{changed});

  // Numbers that are no signed 64-bit integer are refused before anything is sent.
  const size_t before = forge.exchanges().size();
  // The first number is 2^63, one more than a signed 64-bit integer can hold; the second has a
  // fraction. Both replace the 42 that at_pr filled in.
  for (const Json& number : {Json(9223372036854775808ull), Json(1.5)}) {
    Json args = at_pr({{"thread_id", "t1"}, {"body", "b"}});
    args["pr_number"] = number;
    EXPECT_NE(failure_text([&] { run("mark_thread_ready", args); }), "(no error)");
  }
  EXPECT_EQ(forge.exchanges().size(), before);

  // A verdict the forge refuses: forge, no event.
  forge.on("POST " + pr_route + "/reviews", {404, {}, ""});
  EXPECT_EQ(fails("approve_pull_request_review", at_pr()), "forge: GitHub error: not found (404)");
  EXPECT_TRUE(drain().empty());
  forge.on("POST " + pr_route + "/reviews", {200, {}, ""});
  run("request_changes_review", at_pr({{"body", "Please \"fix\""}}));
  // The quotes in the comment arrive escaped, so the body stays valid JSON.
  EXPECT_EQ(body_of("POST " + pr_route + "/reviews"), R"({"event":"REQUEST_CHANGES","body":"Please \"fix\""})");
  EXPECT_EQ(named("pr:review_threads_changed"), std::vector<std::string>{changed});
}

TEST_F(ForgeCommands, WithoutOriginTheResolutionErrorComesFirst) {
  add_account("acct", "tok-1", "main");
  git_ok(work, {"remote", "remove", "origin"});
  // The body is blank on purpose. With an origin this call would ask for a comment, so any other
  // error shows that the repository is resolved before the text is checked.
  const std::string error = fails("mark_thread_ready", at_pr({{"thread_id", "t1"}, {"body", " "}}));
  EXPECT_EQ(error.find("A comment is required"), std::string::npos) << error;
  EXPECT_TRUE(forge.exchanges().empty());
}

// ----- merge on the forge --------------------------------------------------------------------------------------

TEST_F(ForgeCommands, MergeFlagsReachEachForge) {
  for (const char* host : {"github.com", "gitlab.com", "bitbucket.org"}) add_account(std::string("acct-") + host, "tok", host, host);
  // One session serves all 15 merges, five rows on three forges. The first merge already records
  // it as merged, so the command goes by the number and does not refuse a repeat.
  const auto id = add_session(false, "", [](session::SessionInfo& s) {
    s.pr_number = 42;
    s.pr_state = "open";
  });
  using forge::ForgeType;
  // The first three options are the command's arguments, left out of the call when empty. The
  // pref_ fields are the project's stored choices, and pref_set says whether its squash value
  // counts as a choice. The last three hold what each forge should receive.
  struct Case {
    const char* name;
    std::optional<bool> delete_branch, squash, close_session;
    std::optional<bool> pref_delete;
    bool pref_close;
    bool pref_set;
    std::optional<bool> pref_squash;
    std::string github_body, gitlab_query, bitbucket_body;
  };
  // The third row stores squash as false but not as a set choice, so closing the session squashes.
  // In the fourth row the choice is set and the project's own closing preference applies, so a
  // merge commit is asked for. In the last row close_session is false and wins over the stored
  // true, so the stored squash is not used and no method is sent.
  const std::vector<Case> cases = {
      {"nothing given, nothing stored", {}, {}, {}, {}, false, false, {}, "", "", ""},
      {"both given: the project is not read", false, true, {}, true, true, true, false, R"({"merge_method":"squash"})",
       "should_remove_source_branch=false&squash=true", R"({"close_source_branch":false,"merge_strategy":"squash"})"},
      {"closing without a squash choice squashes", {}, {}, true, {}, false, false, false, R"({"merge_method":"squash"})",
       "squash=true", R"({"merge_strategy":"squash"})"},
      {"closing with a stored merge-commit choice", false, {}, {}, {}, true, true, false,
       R"({"merge_method":"merge"})", "should_remove_source_branch=false&squash=false",
       R"({"close_source_branch":false,"merge_strategy":"merge_commit"})"},
      {"not closing leaves squash out", {}, {}, false, false, true, true, true, "",
       "should_remove_source_branch=false", R"({"close_source_branch":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // NULL stands for no stored choice on deleting and squashing, which differs from a stored 0:
    // only the latter is sent as false. Closing has no such third state here.
    db.execute(fmt::format(
        "UPDATE projects SET delete_branch_on_merge = {}, close_session_on_merge = {}, squash_on_merge_push = {}, "
        "squash_on_merge_push_preference_set = {}",
        c.pref_delete ? (*c.pref_delete ? "1" : "0") : "NULL", c.pref_close ? 1 : 0,
        c.pref_squash ? (*c.pref_squash ? "1" : "0") : "NULL", c.pref_set ? 1 : 0));
    for (ForgeType type : {ForgeType::GitHub, ForgeType::GitLab, ForgeType::Bitbucket}) {
      // Points the work repository at the next host and drops the cached client, which would
      // otherwise still speak to the forge before it.
      origin_on_forge(type);
      const std::string route = type == ForgeType::GitHub   ? "PUT " + pr_route + "/merge"
                                : type == ForgeType::GitLab ? std::string("PUT ") + kGitLabProject + "/merge_requests/42/merge"
                                                            : std::string("POST ") + kBitbucketRepo + "/pullrequests/42/merge";
      // The merge succeeds on the status alone, as this body could not be parsed.
      forge.on(route, {200, {}, "not json"});
      Json args = {{"session_id", id}};
      if (c.delete_branch) args["delete_branch"] = *c.delete_branch;
      if (c.squash) args["squash"] = *c.squash;
      if (c.close_session) args["close_session"] = *c.close_session;
      run("merge_pull_request", args);
      // Takes the last request, so the merge must be the final thing the command sends to the
      // forge.
      const auto ex = forge.exchanges().back();
      if (type == ForgeType::GitLab) {
        auto q = ex.target.find('?');
        EXPECT_EQ(q == std::string::npos ? "" : ex.target.substr(q + 1), c.gitlab_query);
      } else {
        // GitHub's body has no delete flag in any row, even where the project or the call gives
        // one. The other two forges receive it with the merge.
        EXPECT_EQ(ex.body, type == ForgeType::GitHub ? c.github_body : c.bitbucket_body) << forge::forge_type_name(type);
      }
    }
  }
}

TEST_F(ForgeCommands, MergeRecordsMergedAfterThePostMergeFetch) {
  add_account("acct", "tok-1", "main");
  const auto id = add_session(false, "", [](session::SessionInfo& s) {
    s.pr_number = 42;
    s.pr_state = "open";
  });
  forge.on("PUT " + pr_route + "/merge", {200, {}, ""});
  // Stands in for the commit a merge makes at the forge: it is on origin's main, but the work
  // repository has not fetched it. The two tips below can match it only if the command fetches.
  const std::string merged_main = push_from_elsewhere("main", "merged.txt");
  drain();
  EXPECT_TRUE(run("merge_pull_request", {{"session_id", id}, {"close_session", false}}).is_null());
  EXPECT_EQ(manager->get_session(id)->pr_state, "merged");
  EXPECT_EQ(tip(work, "refs/remotes/origin/main"), merged_main);
  // The local main moves along with the remote one. The fixture leaves the work repository on a
  // detached HEAD, so main is not checked out when this happens.
  EXPECT_EQ(tip(work, "refs/heads/main"), merged_main);
  // The URL is null because this session was linked by number and state only, and the merge does
  // not fill it in.
  EXPECT_EQ(events_seen(),
            (std::vector<std::string>{
                R"(sessions:updated {"session_id":")" + id + R"(","pr_url":null,"pr_number":42,"pr_state":"merged"})",
                R"(session:pr_updated {"session_id":")" + id + R"(","project_id":")" + project_id +
                    R"(","pr_url":null,"pr_number":42,"pr_state":"merged"})"}));
  const auto unlinked = add_session(false);
  EXPECT_EQ(fails("merge_pull_request", {{"session_id", unlinked}}),
            "invalid_operation: Invalid operation: Session has no pull request");
}

}  // namespace
}  // namespace vornelith::testing
