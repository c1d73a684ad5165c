// The session as the interface receives it: the merge, the list and the single-session facts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/session_ids.hpp"
#include "db/database.hpp"
#include "db/session_entities.hpp"
#include "session_services/session_response.hpp"
#include "lifecycle_fixture.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/session_create.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "session/picker_api.hpp"
#include "session/session_response.hpp"

namespace vornelith::testing {
namespace {

namespace resp = session::session_response;
using session_services::session_response::build_session_response_with_meta;
using ::testing::ElementsAre;

// Keys come out in the order the encoded object yields them, so a comparison with ElementsAre
// checks field order as well as presence.
std::vector<std::string> keys_of(const codec::Json& json) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  return keys;
}

// The base record for the merge tests. It sets no title, branch, pull request or issue, so a value
// found there in a response was put in by the test. "own-cli" differs from the id so that the two
// can be told apart in cli_session_id.
session_services::SessionInfo record(const std::string& id = "5f0c6a1e-0000-4000-8000-000000000001") {
  session_services::SessionInfo s;
  s.id = id;
  s.cli_session_id = "own-cli";
  s.agent_config_id = "cfg";
  s.agent_type = "gemini-cli";
  s.environment_id = "env";
  s.project_id = "p";
  s.created_at = "2026-01-01T00:00:00Z";
  return s;
}

// A response whose worktree facts the caller gives, so no disk is read.
session_services::SessionResponse merge(const session_services::SessionInfo& s, const ruzorivuv::SessionMeta* meta) {
  // A null meta stands for a session without a store record. With everything else fixed here, a
  // difference between two results can only come from the record or the store's metadata.
  return build_session_response_with_meta(s, meta, true, std::filesystem::path("/w"), std::nullopt, "isolated",
                                          std::nullopt, false, false);
}

// The record leaves most optional fields unset and has no metadata, yet each must still be encoded
// under its key. Adding, dropping or moving a field in the encoding breaks this list.
TEST(SessionResponseMerge, KeysInOrderEveryOnePresent) {
  EXPECT_THAT(keys_of(codec::encode(merge(record(), nullptr))),
              ElementsAre("id", "cli_session_id", "agent_config_id", "agent_type", "environment_id", "project_id",
                          "worktree_path", "working_directory", "status", "model", "title", "branch_strategy_name",
                          "branch_name", "pr_url", "pr_number", "pr_state", "base_branch", "issue_id", "issue_url",
                          "issue_title", "issue_tracker_type", "agent_available", "worktree_status", "subdomain",
                          "assigned_port", "domain_active", "domain_url", "pty_state", "sandboxed", "created_at",
                          "quarantined", "closed", "is_pr_only"));
}

TEST(SessionResponseMerge, TheStoreFirstWhereItHasAValue) {
  using M = ruzorivuv::SessionMeta;
  using S = session_services::SessionInfo;
  using R = session_services::SessionResponse;
  // Member pointers let one loop apply the same checks to six optional string fields. Each row
  // ties the field in the store's metadata to its counterpart in the session record and in the
  // response.
  struct Case {
    std::optional<std::string> M::*store;
    std::optional<std::string> S::*own;
    std::optional<std::string> R::*out;
  };
  for (const auto& c : std::vector<Case>{{&M::title, &S::title, &R::title},
                                         {&M::branch_name, &S::branch_name, &R::branch_name},
                                         {&M::base_branch, &S::base_branch, &R::base_branch},
                                         {&M::pr_url, &S::pr_url, &R::pr_url},
                                         {&M::issue_id, &S::issue_id, &R::issue_id},
                                         {&M::issue_url, &S::issue_url, &R::issue_url}}) {
    // Each row starts from a fresh record and fresh metadata, so a value set for one field cannot
    // hide a mix-up with another.
    auto s = record();
    s.*c.own = "own";
    M meta;
    meta.short_sid = "0123456789abc";
    // Four states are checked in turn: the store's field unset gives "own", an empty string also
    // gives "own", "stored" wins over "own", and no metadata at all gives "own" again. An empty
    // string in the store therefore counts as no value.
    EXPECT_EQ(merge(s, &meta).*c.out, "own");
    meta.*c.store = "";
    EXPECT_EQ(merge(s, &meta).*c.out, "own");
    meta.*c.store = "stored";
    EXPECT_EQ(merge(s, &meta).*c.out, "stored");
    EXPECT_EQ(merge(s, nullptr).*c.out, "own");
  }
  auto s = record();
  s.pr_number = 4;
  M meta;
  // The same rule for the fields outside the table: empty strings fall back to the record's agent
  // type and creation time, and an unset number falls back to 4. Once the store has values they
  // win, so 9 replaces 4.
  meta.agent_type = "";
  meta.created_at = "";
  EXPECT_EQ(merge(s, &meta).agent_type, "gemini-cli");
  EXPECT_EQ(merge(s, &meta).created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(merge(s, &meta).pr_number, 4);
  meta.agent_type = "codex";
  meta.created_at = "2026-02-02T00:00:00Z";
  meta.pr_number = 9;
  EXPECT_EQ(merge(s, &meta).agent_type, "codex");
  EXPECT_EQ(merge(s, &meta).created_at, "2026-02-02T00:00:00Z");
  EXPECT_EQ(merge(s, &meta).pr_number, 9);
}

TEST(SessionResponseMerge, TheAgentsOwnSessionIdByAgentType) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ruzorivuv::SessionMeta meta;
  meta.short_sid = "0123456789abc";
  struct Case {
    std::string type;
    std::optional<std::string> stored;
    std::string expected;
  };
  // The expected ids come from the agent type and the short id alone, so they do not depend on
  // what the store holds. Dereferencing requires that both agent types have such a derived id.
  const auto claude = *deterministic_cli_session_uuid("claude-code", meta.short_sid);
  const auto codex = *deterministic_cli_session_uuid("codex", meta.short_sid);
  // The record itself stays "gemini-cli" throughout. Each case sets the type in the metadata,
  // which takes precedence in the merge and so selects the rule for the id.
  auto s = record();
  // For claude-code the derived id wins even over a valid stored one. For codex a stored UUID is
  // used once the surrounding whitespace is trimmed, and an invalid or absent one falls back to
  // the derived id. The other two types get the session's own id, whatever the store holds.
  for (const auto& c : std::vector<Case>{{"claude-code", uuid, claude},
                                         {"codex", "  " + uuid + "\n", uuid},
                                         {"codex", "not-a-uuid", codex},
                                         {"codex", std::nullopt, codex},
                                         {"gemini-cli", uuid, s.id},
                                         {"opencode", "ses_x", s.id}}) {
    meta.agent_type = c.type;
    meta.cli_session_id = c.stored;
    EXPECT_EQ(merge(s, &meta).cli_session_id, c.expected) << c.type;
  }
  // Without metadata none of these rules apply and the record's own value passes through
  // unchanged.
  EXPECT_EQ(merge(s, nullptr).cli_session_id, "own-cli");
}

TEST(SessionResponseMerge, TheDomainAddressNeedsASubdomain) {
  auto s = record();
  // An active domain with a port still has no address until a subdomain is set. The port is
  // reported in its own field and does not appear in the address.
  s.domain_active = true;
  s.assigned_port = 10042;
  EXPECT_EQ(merge(s, nullptr).domain_url, std::nullopt);
  s.subdomain = "login.my-app";
  EXPECT_EQ(merge(s, nullptr).domain_url, "https://login.my-app.vorn");
  EXPECT_EQ(merge(s, nullptr).assigned_port, 10042);
}

// Gives each test a repository, its store and a project for it. Sessions are then placed by add()
// in up to three places: the database, the manager's memory and the store. The list combines
// these, so a test chooses the outcome by what it leaves out.
class ResponseTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    repo = make_repo("app");
    store = make_store("app");
    project = add_project(repo, "Widget", false, "https://example.com/acme/widget.git");
  }
  // A session in the manager, mirrored into the store unless told otherwise.
  session::SessionInfo add(const std::string& id, const std::optional<std::string>& branch, bool mirrored = true,
                           std::optional<int64_t> pr = {}, const std::string& created_at = "2026-01-01T00:00:00Z") {
    // The pull request number goes only into this in-memory record. Neither the database row nor
    // the store's inputs below receive it.
    session::SessionInfo s;
    s.id = id;
    s.agent_config_id = "cfg-claude";
    s.agent_type = "claude-code";
    s.project_id = project;
    s.branch_name = branch;
    s.pr_number = pr;
    s.created_at = created_at;
    add_row(id, project, "claude-code", "ready", created_at, branch);
    manager->insert_session(s);
    // Without mirroring, the session exists in the database and the manager but has no store
    // record, which is what makes the list drop it unless it is a review session.
    if (mirrored) {
      ruzorivuv::session_create::CreateInputs inputs;
      inputs.session_id = id;
      inputs.agent_type = "claude-code";
      inputs.base_branch = "main";
      inputs.branch_name = branch;
      ruzorivuv::session_create::mirror_session(store, inputs);
    }
    return s;
  }
  std::vector<std::string> ids(const std::vector<session_services::SessionResponse>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.id);
    return out;
  }
  std::filesystem::path repo, store;
  std::string project;
};

// Only the first group changes with n: uuid(1) begins with 5f0c890d, which is 0x5f0c6a1e plus
// 7919. For the small n used here the ids sort in the order of n.
std::string uuid(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", 0x5f0c6a1e + n * 7919); }

TEST_F(ResponseTest, TheListKeepsStoreSessionsAndReviewSessionsInManagerOrder) {
  // Sessions go in as 3, 1, 2, 4, 5 and are expected as 1, 3, 5, so the list cannot simply follow
  // insertion order. Both the ids and the creation times rise with n.
  add(uuid(3), "feature/c", true, {}, "2026-01-03T00:00:00Z");
  add(uuid(1), "feature/a", true, {}, "2026-01-01T00:00:00Z");
  add(uuid(2), "feature/b", false, {}, "2026-01-02T00:00:00Z");     // no store record: dropped
  add(uuid(4), "feature/pr", false, 12, "2026-01-04T00:00:00Z");    // a pull request, no review worktree: dropped
  add(uuid(5), "feature/review", false, 13, "2026-01-05T00:00:00Z");  // a review worktree: kept
  // The directory and the ref that HEAD names must both carry this session's short id.
  const auto review = ruzorivuv::repo_path::vornelith_home() / "w" / short_sid_for_session_id(uuid(5));
  std::filesystem::create_directories(review);
  git_ok(review, {"init", "-q"});
  // HEAD can point at a ref that does not exist yet, so the fresh repository needs no commit. This
  // review ref is what sets session 5 apart from session 4, which also has a pull request but no
  // store record.
  git_ok(review, {"symbolic-ref", "HEAD", "refs/vornelith/reviews/" + short_sid_for_session_id(uuid(5)) + "/at"});

  auto list = resp::list_session_responses(app);
  EXPECT_THAT(ids(list), ElementsAre(uuid(1), uuid(3), uuid(5)));
  EXPECT_TRUE(list[2].is_pr_only);
  EXPECT_FALSE(list[0].is_pr_only);

  // Without a database only review sessions show.
  state::AppState no_db = app;
  // The copy gets a new, empty slot of its own. Emptying the slot it shares with app would take
  // the database away from app too.
  no_db.database_slot = std::make_shared<state::DatabaseSlot>();
  EXPECT_THAT(ids(resp::list_session_responses(no_db)), ElementsAre(uuid(5)));
}

TEST_F(ResponseTest, TheListMarksProtectedBranchesAndGoneBranches) {
  fs_write(repo / ".vorn/project.yaml", "git:\n  development_branch: main\n  production_branch: release\n");
  // Creation times one second apart fix the order, so list[0] is uuid(1) and list[4] is uuid(5) in
  // the checks below.
  add(uuid(1), "main", true, {}, "2026-01-01T00:00:01Z");
  add(uuid(2), "release", true, {}, "2026-01-01T00:00:02Z");
  // The three feature sessions differ in the trace of having been published: uuid(3) has a pull
  // request number, uuid(5) gets a published checkpoint below, and uuid(4) has neither. Only the
  // first and last of them are expected to be closed.
  add(uuid(3), "feature/gone", true, 5, "2026-01-01T00:00:03Z");
  add(uuid(4), "feature/never", true, {}, "2026-01-01T00:00:04Z");
  add(uuid(5), "feature/published", true, {}, "2026-01-01T00:00:05Z");
  db::set_session_last_published_checkpoint_id(db, uuid(5), std::string(40, 'c'));
  auto list = resp::list_session_responses(app);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_TRUE(list[0].quarantined);
  EXPECT_TRUE(list[1].quarantined);
  EXPECT_FALSE(list[2].quarantined);
  EXPECT_TRUE(list[2].closed);
  EXPECT_FALSE(list[3].closed);
  EXPECT_TRUE(list[4].closed);

  // A merge-mode project closes nothing.
  fs_write(repo / ".vorn/project.yaml", "git:\n  integration_mode: merge\n");
  for (const auto& r : resp::list_session_responses(app)) EXPECT_FALSE(r.closed) << r.id;
}

TEST_F(ResponseTest, TheListTimingLineFrom250Milliseconds) {
  add(uuid(1), "feature/a");
  for (int total : {249, 250}) {
    int readings = 0;
    // The first reading is 0 and each later one is the total, so all the elapsed time falls into
    // the manager step and the other steps measure 0. At 249 the summary line must be absent, at
    // 250 present.
    auto clock = [&] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(readings++ == 0 ? 0 : total));
    };
    LogCapture logs;
    ASSERT_EQ(resp::list_session_responses(app, clock).size(), 1u);
    EXPECT_EQ(logs.contains(fmt::format("list_sessions: db_rows=1, visible=1, projects=1, manager_ms={}, meta_ms=0, "
                                        "context_ms=0, response_ms=0, total_ms={}",
                                        total, total)),
              total == 250);
    EXPECT_FALSE(logs.contains("session list context["));
  }
  EXPECT_EQ(failure_of([] {
              state::AppState empty;
              resp::list_session_responses(empty);
            }),
            "internal: Internal error: Session manager not initialized");
}

TEST_F(ResponseTest, AnExistingWorktreeGivesBothPathsAndIsolated) {
  auto s = add(uuid(1), "feature/a");
  const auto sid = short_sid_for_session_id(uuid(1));
  const auto path = ruzorivuv::worktree::materialize_session_worktree(store, ruzorivuv::repo_path::vornelith_home(), sid);
  ruzorivuv::SessionMeta meta;
  meta.short_sid = sid;
  // The caller passes no path and the status "missing", but the worktree found on disk for this
  // short id overrides both.
  auto r = build_session_response_with_meta(s, &meta, false, std::nullopt, std::nullopt,
                                             "missing", std::nullopt, false, false);
  EXPECT_EQ(r.worktree_path, path.string());
  EXPECT_EQ(r.working_directory, path.string());
  EXPECT_EQ(r.worktree_status, "isolated");
  std::filesystem::remove_all(path);
  // The same arguments after the directory is gone: nothing is found, so the caller's own values
  // come through.
  r = build_session_response_with_meta(s, &meta, false, std::nullopt, std::nullopt, "missing",
                                       std::nullopt, false, false);
  EXPECT_EQ(r.worktree_path, std::nullopt);
  EXPECT_EQ(r.worktree_status, "missing");

  // The single-session facts: available, no terminal, on a feature branch, not closed.
  auto context = resp::response_runtime_context_for_state(app, s, true);
  EXPECT_TRUE(context.agent_available);
  EXPECT_EQ(context.pty_state, std::nullopt);
  EXPECT_EQ(context.working_directory, path.string());
  EXPECT_FALSE(context.quarantined);
  EXPECT_FALSE(context.closed);
  auto created = resp::created_session_response_for_state(app, s);
  EXPECT_EQ(created.working_directory, path.string());
  EXPECT_TRUE(created.agent_available);
}

}  // namespace
}  // namespace vornelith::testing
