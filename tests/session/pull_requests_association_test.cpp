// Which session a listed pull request belongs to, and how the link is recorded: the edge cases in
// one table over a real session manager, then the link on row, memory and store with its events,
// a failing row update, the refresh of one session and the refresh command.

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "db/database.hpp"
#include "pull_requests_fixture.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "state/provider_queue.hpp"
#include "support/log_capture.hpp"

namespace vornelith::testing {
namespace {

namespace prs = session::pull_requests;
using forge::PullRequestInfo;

// Builds lists of pull requests by hand, gives them to auto_associate_pull_requests and checks
// which session ends up with which number. EdgeCases covers the matching as a table; the later
// tests follow a link into the places that store it, through a failure, and through the two ways
// to refresh it. Creating a session may leave events in the queue, so the tests drain it before
// the call whose events they check.
PullRequestInfo pr(int64_t number, const std::string& state, const std::string& head) {
  return {number, "https://forge.test/pr/" + std::to_string(number), "t", state, false, head, "main"};
}

class Association : public PullRequestTest {};

// One session as it stands before the call. A linked number is stored together with the state
// merged, so a case that lists the same number as open also tests the listing against the stored
// state.
struct SessionSpec {
  std::string branch;
  std::optional<int64_t> linked = std::nullopt;
  bool closed = false;
};

// The entries of after match sessions by index. The order of prs counts too, as it is the order of
// the forge's listing.
struct Case {
  const char* name;
  std::vector<SessionSpec> sessions;
  std::vector<PullRequestInfo> prs;
  std::vector<std::optional<int64_t>> after;  // each session's number afterwards
};

TEST_F(Association, EdgeCases) {
  // Two rows need a closer look. With {"b", 9} and {"c", 6} both links are stored as merged: 9 is
  // not listed and gives way to 5, while 6 is listed as open, so c keeps it and 7 links to nobody.
  // In the row with 40 and 41 the closed request has the exact spelling fix-1, yet the open Fix-1
  // is linked first and the closed one finds the session taken.
  const std::vector<Case> cases = {
      {"two open requests share the head: neither is linked", {{"feature"}},
       {pr(1, "open", "feature"), pr(2, "open", "feature")}, {std::nullopt}},
      {"the exact branch wins; another case of it gets nothing", {{"feature"}, {"FEATURE"}},
       {pr(1, "open", "Feature"), pr(2, "open", "feature")}, {2, std::nullopt}},
      {"a folded branch that is unique links", {{"fix-1"}}, {pr(3, "open", "Fix-1")}, {3}},
      {"two sessions on the branch: nobody", {{"b"}, {"b"}}, {pr(4, "open", "b")}, {std::nullopt, std::nullopt}},
      {"a merged request gives way to the new open one; an open one is kept", {{"b", 9}, {"c", 6}},
       {pr(5, "open", "b"), pr(6, "open", "c-old"), pr(7, "open", "c")}, {5, 6}},
      {"a closed session is never linked", {{"b", std::nullopt, true}}, {pr(8, "open", "b")}, {std::nullopt}},
      {"a terminal request on an open request's branch is left aside", {{"b"}},
       {pr(10, "closed", "b"), pr(11, "open", "b")}, {11}},
      {"of two closed requests on a branch the first listed counts", {{"old"}},
       {pr(21, "closed", "old"), pr(20, "merged", "old")}, {21}},
      {"a terminal request never takes a session with a link", {{"t", 30}}, {pr(31, "closed", "t")}, {30}},
      {"a session just linked to the open Fix-1 keeps it over a closed fix-1", {{"fix-1"}},
       {pr(40, "open", "Fix-1"), pr(41, "closed", "fix-1")}, {40}},
      {"GitLab's opened relinks a session whose request merged", {{"g", 50}},
       {pr(51, "opened", "g"), pr(50, "merged", "g")}, {51}},
      {"an empty list changes nothing", {{"b"}}, {}, {std::nullopt}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a project of its own, because branch names such as b come back in several
    // rows and sessions left by an earlier case would compete for the same request.
    const std::string project = db::create_project(db, {.name = "p" + std::to_string(++n),
                                                        .path = (home_.home() / ("p" + std::to_string(n))).string()})
                                    .id;
    std::vector<std::string> ids;
    for (const auto& s : c.sessions) {
      ids.push_back(add_session(false, project, [&](session::SessionInfo& info) {
        info.branch_name = s.branch;
        info.pr_number = s.linked;
        if (s.linked) info.pr_state = "merged";
        if (s.closed) info.status = session::SessionStatus::Closed;
      }));
    }
    // Another project's session on the same branch is never a candidate.
    add_session(false, project_id, [&](session::SessionInfo& info) { info.branch_name = "b"; });
    // Clears what the setup sent, so that the check for the empty list sees only events of the
    // call itself.
    drain();
    prs::auto_associate_pull_requests(app_, project, c.prs);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(manager->get_session(ids[i])->pr_number, c.after[i]) << i;
    if (c.prs.empty()) {
      EXPECT_TRUE(drain().empty());
    }
  }
}

TEST_F(Association, LinkReachesRowMemoryAndStoreThenTheEvents) {
  const std::string id = add_session(true, "", [](session::SessionInfo& s) { s.branch_name = "fix-1"; });
  drain();
  // The head Fix-1 differs in case from the session's branch fix-1, so this link comes from the
  // folded comparison.
  prs::auto_associate_pull_requests(app_, project_id, {pr(7, "open", "Fix-1")});
  EXPECT_EQ(db.query_value<int64_t>("SELECT pr_number FROM sessions_v2 WHERE id = ?1", id), 7);
  EXPECT_EQ(db.query_value<std::string>("SELECT pr_state FROM sessions_v2 WHERE id = ?1", id), "open");
  EXPECT_EQ(manager->get_session(id)->pr_url, "https://forge.test/pr/7");
  // Read back from the bare store and not through the manager, so the link must have been written
  // there as well.
  auto meta = ruzorivuv::SessionMeta::load(bare, short_sid_for_session_id(id));
  EXPECT_EQ(meta.pr_number, 7u);
  EXPECT_EQ(meta.pr_url, "https://forge.test/pr/7");
  // The exact comparison fixes the order of the two events and of their keys. The second event
  // also names the project.
  EXPECT_EQ(events_seen(),
            (std::vector<std::string>{
                R"(sessions:updated {"session_id":")" + id +
                    R"(","pr_url":"https://forge.test/pr/7","pr_number":7,"pr_state":"open"})",
                R"(session:pr_updated {"session_id":")" + id + R"(","project_id":")" + project_id +
                    R"(","pr_url":"https://forge.test/pr/7","pr_number":7,"pr_state":"open"})"}));
}

TEST_F(Association, FailingUpdateEndsTheCallEarlierLinksStay) {
  const auto a = add_session(false, "", [](session::SessionInfo& s) { s.branch_name = "a"; });
  const auto b = add_session(false, "", [](session::SessionInfo& s) { s.branch_name = "b"; });
  const auto c = add_session(false, "", [](session::SessionInfo& s) { s.branch_name = "c"; });
  // The trigger refuses the update of b's row only. The call links a, fails on b and ends there,
  // so c stays unlinked although its own row could be written.
  db.execute("CREATE TRIGGER no_b BEFORE UPDATE OF pr_number ON sessions_v2 WHEN NEW.id = '" + b +
             "' BEGIN SELECT RAISE(ABORT, 'row is read-only'); END");
  drain();
  EXPECT_NE(failure_text([&] {
              prs::auto_associate_pull_requests(app_, project_id,
                                                {pr(1, "open", "a"), pr(2, "open", "b"), pr(3, "open", "c")});
            }).find("row is read-only"),
            std::string::npos);
  EXPECT_EQ(manager->get_session(a)->pr_number, 1);
  // The refused row leaves the manager's copy unlinked too, so memory does not run ahead of the
  // database.
  EXPECT_EQ(manager->get_session(b)->pr_number, std::nullopt);
  EXPECT_EQ(manager->get_session(c)->pr_number, std::nullopt);
  EXPECT_EQ(drain().size(), 2u);  // the first link's two events only
}

TEST_F(Association, RefreshOfOneSessionAndTheRefreshCommand) {
  origin_on_forge(forge::ForgeType::GitHub);
  add_account("acct", "tok-1", "main");
  const auto id = add_session(false, "", [](session::SessionInfo& s) { s.branch_name = "feat"; });
  forge.json(std::string("GET ") + kGitHubRepo + "/pulls",
             codec::Json::array({{{"number", 12}, {"html_url", "https://forge.test/pr/12"}, {"title", "T"},
                                  {"state", "open"}, {"draft", false}, {"head", {{"ref", "feat"}}},
                                  {"base", {{"ref", "main"}}}}}));
  // The listing's head ref feat equals the session's branch. The returned session already carries
  // the new number, so the caller need not load it again.
  auto linked = prs::refresh_open_pull_request_association_for_session(app_, *manager->get_session(id));
  EXPECT_EQ(linked.pr_number, 12);
  // All four permits are free again after the call. The same check after the failing listing shows
  // that an error gives its permit back too.
  EXPECT_EQ(app_.git_provider_queue->available(), 4u);

  // A failing listing is only logged, and the session comes back as it is.
  const auto other = add_session(false, "", [](session::SessionInfo& s) { s.branch_name = "other"; });
  forge.on(std::string("GET ") + kGitHubRepo + "/pulls", {500, {}, ""});
  LogCapture logs;
  EXPECT_EQ(prs::refresh_open_pull_request_association_for_session(app_, *manager->get_session(other)).pr_number,
            std::nullopt);
  EXPECT_TRUE(logs.contains("Failed to refresh pull request association for session " + other));
  EXPECT_EQ(app_.git_provider_queue->available(), 4u);

  // The command: null and nothing sent without a number; else the fresh request stored.
  const size_t sent = forge.exchanges().size();
  // This session has no number after the failed listing, so the command has nothing to ask the
  // forge for.
  EXPECT_TRUE(run("refresh_pull_request", {{"session_id", other}}).is_null());
  EXPECT_EQ(forge.exchanges().size(), sent);
  // The URL and the state both differ from what the link stored (12b for 12, closed for open), so
  // the checks below can tell a fresh answer from the old one.
  forge.json(std::string("GET ") + kGitHubRepo + "/pulls/12",
             {{"number", 12}, {"html_url", "https://forge.test/pr/12b"}, {"title", "T"}, {"state", "closed"},
              {"draft", false}, {"head", {{"ref", "feat"}}}, {"base", {{"ref", "main"}}}});
  drain();
  EXPECT_EQ(run("refresh_pull_request", {{"session_id", id}})["state"], "closed");
  EXPECT_EQ(manager->get_session(id)->pr_state, "closed");
  EXPECT_EQ(manager->get_session(id)->pr_url, "https://forge.test/pr/12b");
  EXPECT_TRUE(drain().empty());  // the interface uses the result
  // An unknown session is an error, unlike a known one without a number, which gives null.
  EXPECT_EQ(fails("refresh_pull_request", {{"session_id", "nope"}}), "not_found: Not found: Session not found");
}

}  // namespace
}  // namespace vornelith::testing
