// The registry: start-up load, lookups, creation's record, metadata writes and the soft delete.

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/session_ids.hpp"
#include "db/session_entities.hpp"
#include "manager_fixture.hpp"
#include "session/helpers.hpp"
#include "support/log_capture.hpp"

namespace vornelith::testing {
namespace {

using session::SessionStatus;

class RegistryTest : public ManagerTest {};

TEST_F(RegistryTest, LoadMapsStatusesSkipsUnknownAgentTypesAndLeavesClosedAndDeletedRowsOut) {
  const auto project = add_project(root / "nowhere");
  struct Case {
    std::string id, type, status;
    std::optional<SessionStatus> loaded;
  } cases[] = {
      {"s-pending", "gemini-cli", "pending", SessionStatus::Pending},
      {"s-error", "gemini-cli", "error", SessionStatus::Error},
      {"s-ready", "gemini-cli", "ready", SessionStatus::Ready},
      {"s-odd", "gemini-cli", "weird", SessionStatus::Ready},
      {"s-empty-status", "gemini-cli", "", SessionStatus::Ready},
      {"s-closed", "gemini-cli", "closed", std::nullopt},
      {"s-unknown", "unknown", "ready", std::nullopt},
      {"s-blank", "", "ready", std::nullopt},
      {"s-spaces", "  ", "ready", std::nullopt},
      {"s-spaced-unknown", " unknown ", "ready", SessionStatus::Ready},
  };
  for (const auto& c : cases) add_row(c.id, project, c.type, c.status);
  add_row("s-deleted", project, "gemini-cli");
  db.execute("UPDATE sessions_v2 SET deleted_at = 'x' WHERE id = 's-deleted'");

  LogCapture logs;
  manager->load_sessions_from_db();
  for (const auto& c : cases) {
    auto s = manager->get_session(c.id);
    ASSERT_EQ(s.has_value(), c.loaded.has_value()) << c.id;
    if (s) {
      EXPECT_EQ(s->status, *c.loaded) << c.id;
    }
  }
  EXPECT_FALSE(manager->get_session("s-deleted"));
  EXPECT_TRUE(logs.contains("skipping session s-unknown - missing or unresolvable agent_type (\"unknown\")"));
  EXPECT_TRUE(logs.contains("skipping session s-spaces - missing or unresolvable agent_type (\"  \")"));
  EXPECT_TRUE(logs.contains("Loaded 6 sessions from database"));
  // Skipped rows stay in the database.
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM sessions_v2 WHERE id = 's-unknown'"), 1);
}

TEST_F(RegistryTest, LoadBackfillsTheBranchOfAnOlderWorktreeIntoTheRow) {
  const auto project = add_project(root / "nowhere");
  add_row("s-old", project, "gemini-cli");
  add_row("s-none", project, "gemini-cli");
  add_row("s-detached", project, "gemini-cli");
  const auto wt = session::helpers::worktree_path(root / "data", project, "s-old");
  std::filesystem::create_directories(wt);
  git_ok(wt, {"init", "-q", "-b", "topic/old"});
  git_ok(wt, {"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "x"});
  const auto detached = session::helpers::worktree_path(root / "data", project, "s-detached");
  std::filesystem::create_directories(detached);
  git_ok(detached, {"init", "-q", "-b", "main"});
  git_ok(detached, {"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "x"});
  git_ok(detached, {"checkout", "-q", "--detach"});

  manager->load_sessions_from_db();
  EXPECT_EQ(manager->get_session("s-old")->branch_name, "topic/old");
  EXPECT_EQ(db.query_value<std::string>("SELECT branch_name FROM sessions_v2 WHERE id = 's-old'"), "topic/old");
  EXPECT_FALSE(manager->get_session("s-none")->branch_name);
  EXPECT_FALSE(manager->get_session("s-detached")->branch_name);
  EXPECT_FALSE(db.query_value<std::optional<std::string>>("SELECT branch_name FROM sessions_v2 WHERE id = 's-none'")
                   .value());
}

TEST_F(RegistryTest, ListSortsByCreationTextAndKeepsTies) {
  session::SessionInfo a, b, c;
  a.id = "a", a.created_at = "2026-01-02T00:00:00Z";
  b.id = "b", b.created_at = "2026-01-01T00:00:00Z";
  c.id = "c", c.created_at = "2026-01-01T00:00:00Z";
  for (auto* s : {&a, &b, &c}) manager->insert_session(*s);
  auto listed = manager->list_sessions();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2].id, "a");
  EXPECT_EQ(manager->get_project_lock("p"), manager->get_project_lock("p"));
  EXPECT_NE(manager->get_project_lock("p"), manager->get_project_lock("q"));
}

TEST(SessionHelpers, BranchNamesAndConversationIds) {
  using namespace session::helpers;
  EXPECT_EQ(branch_suffix("feature/auth/login"), "login");
  EXPECT_EQ(branch_suffix("main"), "main");
  struct {
    std::string in;
    std::optional<std::string> out;
  } originals[] = {{"vornelith/deleted/2/feature/x", "feature/x"},
                   {"vornelith/deleted/12/feature/x", "feature/x"},
                   {"vornelith/deleted/2", std::nullopt},
                   {"vornelith/deleted/2/", std::nullopt},
                   {"feature/x", std::nullopt}};
  for (const auto& c : originals) EXPECT_EQ(extract_original_branch_name(c.in), c.out) << c.in;

  const std::string id = "3f1c2a4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
  const auto short_sid = short_sid_for_session_id(id);
  const auto claude = deterministic_cli_session_uuid("claude-code", short_sid).value_or(short_sid);
  const auto codex = deterministic_cli_session_uuid("codex", short_sid).value_or("");
  const std::string uuid = "11111111-2222-4333-8444-555555555555";
  struct {
    std::string type;
    std::optional<std::string> stored;
    std::string loaded;
  } loaded[] = {{"codex", " " + uuid + " ", uuid},
                {"codex", "not-a-uuid", codex},
                {"codex", std::nullopt, codex},
                {"claude-code", uuid, claude},
                {"opencode", std::nullopt, id},
                {"opencode", "  ", id},
                {"opencode", " ses_1 ", "ses_1"}};
  for (const auto& c : loaded) {
    EXPECT_EQ(resolve_loaded_cli_session_id(c.type, id, c.stored), c.loaded) << c.type;
  }
  ruzorivuv::SessionMeta meta;
  meta.short_sid = short_sid;
  EXPECT_EQ(resolve_registered_ruzorivuv_cli_session_id("opencode", meta), short_sid);
  EXPECT_EQ(resolve_registered_ruzorivuv_cli_session_id("claude-code", meta), claude);
  meta.cli_session_id = "not-a-uuid";
  EXPECT_EQ(resolve_registered_ruzorivuv_cli_session_id("codex", meta), codex);
  EXPECT_EQ(resolve_registered_ruzorivuv_cli_session_id("gemini-cli", meta), "not-a-uuid");
}

TEST_F(RegistryTest, ProtectedBranchesAreRefusedExactly) {
  const auto repo = make_repo("app");
  EXPECT_NO_THROW(session::helpers::reject_protected_branch(repo, "Main"));
  try {
    session::helpers::reject_protected_branch(repo, "main");
    FAIL() << "main accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::InvalidOperation);
    EXPECT_EQ(e.message(),
              "Cannot use 'main' as a session branch \u2014 it is the development branch. Sessions must use "
              "feature branches.");
  }
}

TEST_F(RegistryTest, ClosedOnlyWhenThePullRequestBranchIsGone) {
  const auto repo = make_repo("app");
  const auto project = add_project(repo);
  add_row("s1", project, "gemini-cli", "ready", "2026-01-01T00:00:00Z", "feature/gone");
  manager->load_sessions_from_db();
  // No pull request and never published.
  EXPECT_FALSE(manager->is_session_closed("s1"));
  manager->update_session_pr_and_record_if_changed("s1", 7, "https://x/pr/7", "merged", "test");
  EXPECT_TRUE(manager->is_session_closed("s1"));
  git_ok(repo, {"branch", "feature/gone"});
  EXPECT_FALSE(manager->is_session_closed("s1"));
  EXPECT_FALSE(manager->is_session_closed("missing"));
}

TEST_F(RegistryTest, CreationRecordPortsSubdomainsAndConversationIds) {
  const auto project = add_project(root / "nowhere");
  auto r = request(project);
  r.web_app = true;
  r.branch_name = "feature/Login";
  const auto first = manager->create_session_inner(r);
  EXPECT_EQ(first.assigned_port, 20000);
  EXPECT_EQ(first.subdomain, "login.my-app");
  EXPECT_EQ(first.title, "Login");
  EXPECT_EQ(first.cli_session_id, first.id);
  EXPECT_FALSE(db.query_value<std::optional<std::string>>("SELECT cli_session_id FROM sessions_v2 WHERE id = ?1",
                                                          first.id)
                   .value());
  auto r2 = request(project, "cfg-open");
  r2.web_app = true;
  const auto second = manager->create_session_inner(r2);
  EXPECT_EQ(second.assigned_port, 20001);
  EXPECT_EQ(second.subdomain, r2.session_id.substr(0, 8) + ".my-app");
  EXPECT_TRUE(second.cli_session_id.starts_with("ses_")) << second.cli_session_id;
  EXPECT_EQ(manager->list_sessions().size(), 2u);
  EXPECT_EQ(manager->get_session_domain_info(first.id),
            (session::SessionManager::DomainInfo{"login.my-app", 20000, false}));
}

TEST_F(RegistryTest, CreationRefusalsAndAFailedRowInsertStoreNothing) {
  const auto project = add_project(root / "nowhere");
  auto r = request(project, "cfg-missing");
  try {
    manager->create_session_inner(r);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "Invalid operation: Agent config 'cfg-missing' is not available. Reload the agent and try again.");
  }
  db.execute(
      "CREATE TRIGGER no_insert BEFORE INSERT ON sessions_v2 BEGIN SELECT RAISE(ABORT, 'insert refused'); END");
  auto r2 = request(project);
  EXPECT_THROW(manager->create_session_inner(r2), Error);
  EXPECT_TRUE(manager->list_sessions().empty());
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM sessions_v2"), 0);
}

TEST_F(RegistryTest, MetadataWritesRegistryFirstExceptThePullRequest) {
  const auto project = add_project(root / "nowhere");
  const auto s = manager->create_session_inner(request(project));
  manager->update_session_base_branch(s.id, "");
  EXPECT_EQ(manager->get_session(s.id)->base_branch, "");
  manager->update_session_base_branch(s.id, std::nullopt);
  EXPECT_FALSE(db.query_value<std::optional<std::string>>("SELECT base_branch FROM sessions_v2 WHERE id = ?1", s.id)
                   .value());
  db.execute(
      "CREATE TRIGGER no_update BEFORE UPDATE ON sessions_v2 BEGIN SELECT RAISE(ABORT, 'update refused'); END");
  EXPECT_THROW(manager->update_session_issue(s.id, "ENG-1", "u", "t", "linear"), Error);
  EXPECT_EQ(manager->get_session(s.id)->issue_id, "ENG-1");
  EXPECT_THROW(manager->update_session_branch(s.id, "feature/y"), Error);
  EXPECT_EQ(manager->get_session(s.id)->branch_name, "feature/y");
  EXPECT_THROW(manager->update_session_pr_and_record_if_changed(s.id, 5, "u", "open", "pull_request_attached"), Error);
  EXPECT_FALSE(manager->get_session(s.id)->pr_number);
  // Unknown ids are no failure.
  db.execute("DROP TRIGGER no_update");
  EXPECT_NO_THROW(manager->set_session_domain_active("nobody", true));
}

TEST_F(RegistryTest, SoftDeleteStampsOneTimeAndKeepsTheRegistryOnFailure) {
  const auto project = add_project(root / "nowhere");
  const auto s = manager->create_session_inner(request(project));
  const auto removed = manager->delete_session(s.id);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, s.id);
  EXPECT_FALSE(manager->get_session(s.id));
  auto row = db.query_one("SELECT deleted_at, updated_at FROM sessions_v2 WHERE id = ?1", s.id);
  EXPECT_EQ(row->get<std::string>("deleted_at"), row->get<std::string>("updated_at"));
  EXPECT_FALSE(manager->delete_session(s.id));

  session::SessionInfo ghost;
  ghost.id = "ghost";
  manager->insert_session(ghost);
  try {
    manager->delete_session("ghost");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::NotFound);
    EXPECT_EQ(e.message(), "Session not found: ghost");
  }
  EXPECT_TRUE(manager->get_session("ghost"));
}

TEST_F(RegistryTest, SoftDeleteRenamePicksTheLowestFreeNumberAndTheRestoreRowIsDeletedOnly) {
  const auto repo = make_repo("app");
  git_ok(repo, {"branch", "feature/x"});
  git_ok(repo, {"branch", "vornelith/deleted/1/feature/x"});
  git_ok(repo, {"branch", "vornelith/deleted/3/feature/x"});
  const auto wm = environment::WorktreeManager::open(repo.string());
  EXPECT_EQ(session::SessionManager::rename_branch_for_soft_delete(wm, "feature/x"), "vornelith/deleted/2/feature/x");
  EXPECT_TRUE(git(std::vector<std::string>{"rev-parse", "--verify", "-q", "refs/heads/feature/x"}, {}, repo).out.empty());
  EXPECT_EQ(session::SessionManager::rename_branch_for_soft_delete(wm, "vornelith/deleted/1/feature/x"),
            "vornelith/deleted/1/vornelith/deleted/1/feature/x");
  EXPECT_FALSE(session::SessionManager::rename_branch_for_soft_delete(wm, "no-such-branch"));

  const auto project = add_project(repo);
  const auto s = manager->create_session_inner(request(project));
  EXPECT_FALSE(session::read_deleted_row(db, s.id));
  manager->delete_session(s.id);
  const auto row = session::read_deleted_row(db, s.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->agent_type, "gemini-cli");
  EXPECT_EQ(row->created_at, db.query_value<std::string>("SELECT created_at FROM sessions_v2 WHERE id = ?1", s.id));
}

}  // namespace
}  // namespace vornelith::testing
