// The migrate runner over stand-in conversions: targets, outcomes recorded and reported, events.

#include <gtest/gtest.h>

#include <sstream>

#include "fixture.hpp"
#include "migrate/migrate_runner.hpp"

namespace vornelith::migrate {
namespace {

using testing::LegacyFixture;
using Json = codec::Json;

// Answers by session id; an id without an answer throws.
struct StandIn : Conversions {
  std::map<std::string, SessionOutcome> answers;
  std::vector<std::string> seen;
  SessionOutcome migrate_session(const db::Database&, const Args&, const LocalConversion& in) override {
    seen.push_back(in.session_id + ":" + in.shape);
    auto it = answers.find(in.session_id);
    if (it == answers.end()) throw std::runtime_error("push to https://user:secret@example.com/x.git failed");
    return it->second;
  }
  SessionOutcome migrate_mirror_only_session(const db::Database&, const Args&, const MirrorOnlyConversion& in) override {
    seen.push_back("mirror:" + in.session.convex_session_id);
    return answers.at(in.session.convex_session_id);
  }
};

SessionState entry(const std::string& shape, const std::string& status, std::set<std::string> flags = {}) {
  SessionState s;
  s.shape = shape;
  s.status = status;
  s.flags = std::move(flags);
  s.project_id = "p0";
  return s;
}

std::vector<Json> lines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(Json::parse(l));
  return out;
}

TEST(RunnerTest, TargetsOutcomesAndTheTextReport) {
  LegacyFixture fx;
  fx.db->execute("UPDATE projects SET convex_project_id = 'cp', org_id = 'org' WHERE id = 'p0'");
  fx.db->execute("INSERT INTO convex_session_mirror (convex_session_id, org_id, canonical_project_id, branch_name, title, agent_type) "
                 "VALUES ('cloud-1', 'org', 'cp', 'only-in-cloud', 'C1', NULL), ('cloud-2', 'org', 'cp', 'matched', 'C2', 'claude-code'), "
                 "('cloud-3', 'org', 'cp', NULL, 'C3', NULL)");
  fx.add_session("legacy-matched", {{"branch_name", std::string("matched")}, {"deleted_at", std::string("t")}});
  MigrationState state = fresh_state();
  state.sessions["a"] = entry("pure", "pending");
  state.sessions["b"] = entry("mixed", "failed");
  state.sessions["c"] = entry("pr-only", "pending");
  state.sessions["d"] = entry("branch-only", "pending");
  state.sessions["done"] = entry("pure", "migrated");
  state.sessions["gone"] = entry("pure", "pending", {"deleted"});
  state.sessions["skip"] = entry("skip", "pending");
  state.sessions["cloud-3"] = entry("mirror-only", "skipped");
  state.sessions["d"].migrated_at = "earlier";
  StandIn conv;
  conv.answers = {{"a", {"migrated", std::nullopt}},
                  {"c", {"deferred", std::string("no key yet")}},
                  {"d", {"not-implemented", std::string("later")}},
                  {"cloud-1", {"deferred", std::string("key missing")}}};
  Args args;
  std::ostringstream out;
  MigrateSummary summary = run_migrate(fx.home, *fx.db, state, args, conv, out);

  EXPECT_EQ(conv.seen, (std::vector<std::string>{"a:pure", "b:mixed", "c:pr-only", "d:branch-only", "mirror:cloud-1"}));
  EXPECT_EQ(summary.local_targets, 4u);
  EXPECT_EQ(summary.mirror_only_targets, 1u);
  EXPECT_EQ(migrate_summary_json(summary).dump(),
            R"({"local_targets":4,"mirror_only_targets":1,"results":{"deferred":2,"failed":1,"migrated":1,"not-implemented":1}})");
  EXPECT_EQ(state.sessions["a"].status, "migrated");
  EXPECT_TRUE(state.sessions["a"].migrated_at);
  EXPECT_EQ(state.sessions["b"].status, "failed");
  EXPECT_EQ(state.sessions["b"].error, "push to https://example.com/x.git failed");  // user info never kept
  EXPECT_EQ(state.sessions["c"].status, "deferred");
  EXPECT_EQ(state.sessions["c"].error, "no key yet");
  EXPECT_EQ(state.sessions["d"].migrated_at, "earlier");
  EXPECT_EQ(state.sessions["cloud-1"].shape, "mirror-only");
  EXPECT_EQ(state.sessions["cloud-1"].status, "skipped");  // deferred cloud sessions are not retried
  EXPECT_FALSE(state.sessions["cloud-1"].error);
  EXPECT_EQ(state.sessions["cloud-1"].branch_name, "only-in-cloud");
  EXPECT_EQ(state.sessions["cloud-1"].project_id, "p0");

  std::string text = out.str();
  EXPECT_EQ(text.substr(0, text.find("\nmigrate finished in ")),
            "migrate target count: 4 local + 1 mirror-only\n"
            "  failed b push to https://example.com/x.git failed\n"
            "  not-implemented d later\n"
            "  deferred mirror-only:cloud-1 key missing\n"
            "\n== Results ==\n"
            "  deferred            2\n  failed              1\n  migrated            1\n  not-implemented     1\n");
  EXPECT_EQ(text.find("secret"), std::string::npos);

  // --session= takes the one session whatever its status, and no cloud session.
  Args one;
  one.session = "done";
  conv.seen.clear();
  conv.answers["done"] = {"skipped", std::nullopt};
  EXPECT_EQ(run_migrate(fx.home, *fx.db, state, one, conv, out).mirror_only_targets, 0u);
  EXPECT_EQ(conv.seen, std::vector<std::string>{"done:pure"});
}

TEST(RunnerTest, EventsCountFromZeroToTotal) {
  LegacyFixture fx;
  fx.db->execute("UPDATE projects SET convex_project_id = 'cp', org_id = 'org' WHERE id = 'p0'");
  fx.db->execute("INSERT INTO convex_session_mirror (convex_session_id, org_id, canonical_project_id, title) "
                 "VALUES ('cloud-1', 'org', 'cp', 'C1'), ('cloud-x', 'org', 'other', 'no local project')");
  MigrationState state = fresh_state();
  state.sessions["a"] = entry("pure", "pending", {"wip-only"});
  StandIn conv;
  conv.answers = {{"a", {"migrated", std::string("ok")}}, {"cloud-1", {"deferred", std::nullopt}}};
  Args args;
  args.app_startup_json = true;
  std::ostringstream out;
  run_migrate(fx.home, *fx.db, state, args, conv, out);
  auto events = lines(out.str());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["payload"].dump(),
            R"({"sessionId":"a","shape":"pure","title":null,"branchName":null,"projectId":"p0","flags":["wip-only"],"mirrorOnly":false,"processed":0,"total":2})");
  EXPECT_EQ(events[1]["payload"].dump(),
            R"({"sessionId":"a","shape":"pure","title":null,"branchName":null,"projectId":"p0","flags":["wip-only"],"mirrorOnly":false,"status":"migrated","note":"ok","processed":1,"total":2})");
  EXPECT_EQ(events[2]["payload"].dump(),
            R"({"sessionId":"cloud-1","title":"C1","branchName":null,"projectId":"p0","mirrorOnly":true,"processed":1,"total":2})");
  EXPECT_EQ(events[3]["event"], "session_finished");
  EXPECT_EQ(events[3]["payload"].dump(),
            R"({"sessionId":"cloud-1","mirrorOnly":true,"title":"C1","branchName":null,"projectId":"p0","status":"deferred","note":null,"processed":2,"total":2})");
}

TEST(RunnerTest, NoClassifiedSessionOnTheCommandLine) {
  LegacyFixture fx;
  MigrationState state = fresh_state();
  StandIn conv;
  std::ostringstream out;
  EXPECT_THROW(run_migrate(fx.home, *fx.db, state, Args{}, conv, out), NoSessionsClassified);
  EXPECT_EQ(out.str(), "");
  Args startup;
  startup.app_startup_json = true;
  EXPECT_EQ(run_migrate(fx.home, *fx.db, state, startup, conv, out).local_targets, 0u);
}

}  // namespace
}  // namespace vornelith::migrate
