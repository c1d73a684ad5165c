// Scan: one row per flag and shape rule, the summary, the report; the protected-branch and commit
// identity rules over real bare repositories.

#include <gtest/gtest.h>

#include <sstream>

#include "common/session_ids.hpp"
#include "environment/git2.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "fixture.hpp"
#include "migrate/identity.hpp"
#include "migrate/scan.hpp"

namespace vornelith::migrate {
namespace {

using testing::LegacyFixture;

struct ScanCase {
  const char* id;
  std::map<std::string, db::SqlValue> session;
  std::vector<std::map<std::string, db::SqlValue>> checkpoints;
  const char* shape;
  std::set<std::string> flags;
};

TEST(ScanTest, FlagAndShapeRules) {
  LegacyFixture fx;
  fx.add_project("nourl", std::nullopt);
  const std::string ready = "ready";
  const ScanCase cases[] = {
      {"s-pure", {}, {{}}, "pure", {}},
      {"s-deleted", {{"deleted_at", std::string("t")}}, {{}}, "pure", {"deleted"}},
      {"s-orphan-null", {{"project_id", nullptr}}, {{}}, "skip", {"orphan-project"}},
      {"s-orphan-missing", {{"project_id", std::string("gone")}}, {{}}, "skip", {"orphan-project", "no-clone-url"}},
      {"s-nourl", {{"project_id", std::string("nourl")}}, {{}}, "pure", {"no-clone-url"}},
      {"s-protected", {{"branch_name", std::string(" feat ")}, {"base_branch", std::string("feat")}}, {{}}, "skip", {"protected-branch"}},
      {"s-branch-only", {{"branch_name", std::string("b")}}, {}, "branch-only", {"no-metadata"}},
      {"s-nothing", {{"branch_name", std::string("  ")}}, {}, "skip", {"no-metadata"}},
      {"s-pr-only", {{"pr_number", int64_t{3}}}, {}, "pr-only", {"no-metadata"}},
      {"s-pr-wip", {{"pr_number", int64_t{3}}}, {{{"kind", std::string("wip")}}}, "pr-only", {"wip-only"}},
      {"s-wip", {}, {{{"kind", std::string("auto_update")}}}, "skip", {"wip-only"}},
      {"s-mixed", {{"pr_number", int64_t{3}}}, {{}}, "mixed", {}},
      {"s-pr-placeholder", {{"pr_number", int64_t{3}}}, {{{"hydration_status", std::string("pending")}}}, "needs-attention", {"placeholder-only"}},
      {"s-placeholder", {}, {{{"hydration_status", std::string("pending")}}}, "needs-attention", {"placeholder-only"}},
      {"s-missing-base", {{"pr_number", int64_t{3}}}, {{{"base_oid", std::string("  ")}}}, "skip", {"missing-base"}},
      {"s-stuck-failed-wip", {}, {{}, {{"kind", std::string("wip")}, {"hydration_status", std::string("failed")}}}, "pure", {"stuck-upload"}},
      {"s-stuck-no-node", {}, {{{"convex_node_id", nullptr}}}, "pure", {"stuck-upload"}},
      {"s-wip-no-node", {}, {{}, {{"kind", std::string("wip")}, {"convex_node_id", nullptr}}}, "pure", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    fx.add_session(c.id, c.session);
    for (const auto& cp : c.checkpoints) fx.add_checkpoint(std::string(c.id) + "-cp" + std::to_string(n++), c.id, cp);
  }
  fx.add_session("s-opencode", {{"agent_type", std::string("opencode")}});

  MigrationState state = fresh_state();
  state.sessions["s-mixed"].status = "migrated";
  state.sessions["s-pure"].status = "failed";
  Args args;
  args.include_deleted = true;
  std::ostringstream out;
  ScanSummary summary = run_scan(fx.home, *fx.db, state, args, out);
  EXPECT_EQ(summary.total, std::size(cases));
  EXPECT_EQ(summary.deleted, 1u);
  for (const auto& c : cases) {
    ASSERT_TRUE(state.sessions.count(c.id)) << c.id;
    EXPECT_EQ(state.sessions[c.id].shape, c.shape) << c.id;
    EXPECT_EQ(state.sessions[c.id].flags, c.flags) << c.id;
  }
  EXPECT_FALSE(state.sessions.count("s-opencode"));
  EXPECT_EQ(state.sessions["s-mixed"].status, "migrated");
  EXPECT_EQ(state.sessions["s-pure"].status, "pending");
  EXPECT_TRUE(state.last_scan_at);

  // Without --include-deleted the deleted session is left out; --session= takes it anyway.
  MigrationState again = fresh_state();
  EXPECT_EQ(run_scan(fx.home, *fx.db, again, Args{}, out).total, std::size(cases) - 1);
  Args one;
  one.session = "s-deleted";
  EXPECT_EQ(run_scan(fx.home, *fx.db, again, one, out).total, 1u);
}

TEST(ScanTest, SummaryJsonAndGoldenReport) {
  LegacyFixture fx;
  fx.add_session("a", {});
  fx.add_checkpoint("a1", "a");
  fx.add_session("b", {{"deleted_at", std::string("t")}});
  fx.add_checkpoint("b1", "b");
  fx.add_session("c", {{"project_id", nullptr}, {"title", std::string("Tc")}});
  MigrationState state = fresh_state();
  Args args;
  args.include_deleted = true;
  args.verbose = true;
  std::ostringstream out;
  ScanSummary summary = run_scan(fx.home, *fx.db, state, args, out);
  EXPECT_EQ(scan_summary_json(summary).dump(),
            R"({"total":3,"live":2,"deleted":1,"shapes":{"pure":{"total":2,"live":1,"deleted":1},"skip":{"total":1,"live":1,"deleted":0}},"flags":{"deleted":1,"no-metadata":1,"orphan-project":1}})");
  std::string text = out.str();
  auto cut = text.find("\nscanned in ");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_EQ(text.substr(0, cut),
            "scanning 3 sessions...\n"
            "\n== Totals ==\n  total    3\n  live     2\n  deleted  1\n"
            "\n== Shape (all sessions) ==\n"
            "  pure                    2     (1 live, 1 deleted)\n"
            "  skip                    1     (1 live, 0 deleted)\n"
            "\n== Flags ==\n"
            "  deleted               1\n  no-metadata           1\n  orphan-project        1\n"
            "\n== Sessions needing attention ==\n  [orphan-project]\n    c\n"
            "\n== Per-session plan ==\n"
            "\n  [pure]\n"
            "    a -> " + short_sid_from_uuid("a") + " | (untitled) | branch:(none) | acme/base | bare:MISSING\n"
            "    b -> " + short_sid_from_uuid("b") + " | (untitled) | branch:(none) | acme/base | bare:MISSING [deleted]\n");

  // In the start-up flow nothing is printed, the plan included.
  std::ostringstream quiet;
  args.app_startup_json = true;
  run_scan(fx.home, *fx.db, state, args, quiet);
  EXPECT_EQ(quiet.str(), "");
}

TEST(ScanTest, AnEmptyTable) {
  LegacyFixture fx;
  MigrationState state = fresh_state();
  std::ostringstream out;
  ScanSummary summary = run_scan(fx.home, *fx.db, state, Args{}, out);
  EXPECT_EQ(summary, ScanSummary{});
  EXPECT_EQ(out.str().substr(0, out.str().find("\nscanned in ")),
            "scanning 0 sessions...\n\n== Totals ==\n  total    0\n  live     0\n  deleted  0\n"
            "\n== Shape (all sessions) ==\n\n== Flags ==\n  (none)\n");
}

TEST(ProtectedBranchTest, TableOfRepositories) {
  struct Case {
    const char* name;
    std::vector<std::string> branches;
    std::optional<std::string> document;  // on refs/heads/vornelith/config
    std::optional<std::string> remote_document;
    std::set<std::string> protected_branches;
  };
  const Case cases[] = {
      {"develop and main", {"develop", "main", "other"}, std::nullopt, std::nullopt, {"develop", "main"}},
      {"only master", {"master"}, std::nullopt, std::nullopt, {"master"}},
      {"only dev", {"dev"}, std::nullopt, std::nullopt, {"dev"}},
      {"none of the four", {"trunk"}, std::nullopt, std::nullopt, {}},
      {"document names development", {"main"}, "git:\n  development_branch: ' trunk '\n", std::nullopt, {"trunk", "main"}},
      {"older key for development", {"main"}, "git:\n  base_branch: trunk\n", std::nullopt, {"trunk", "main"}},
      {"document names both", {"main", "develop"}, "git:\n  development_branch: a\n  production_branch: b\n", std::nullopt, {"a", "b"}},
      {"document without git", {"develop", "main"}, "name: x\n", std::nullopt, {"develop", "main"}},
      {"unreadable remote copy falls back to local", {"main"}, "git:\n  development_branch: local\n", "git: [", {"local", "main"}},
  };
  const std::string candidates[] = {"develop", "dev", "main", "master", "trunk", "a", "b", "local", "other"};
  for (const auto& c : cases) {
    LegacyFixture fx;
    auto bare = fx.make_bare("acme", "repo", c.branches);
    environment::git2_init();
    git_repository* repo = nullptr;
    ASSERT_EQ(git_repository_open_bare(&repo, bare.c_str()), 0);
    if (c.document) testing::commit_file(repo, kLocalConfigRef, ".vorn/project.yaml", *c.document);
    if (c.remote_document) testing::commit_file(repo, kRemoteConfigRef, ".vorn/project.yaml", *c.remote_document);
    git_repository_free(repo);
    std::set<std::string> got;
    for (const auto& b : candidates)
      if (is_protected_migration_branch(std::string("https://github.com/acme/repo.git"), fx.home, std::nullopt, b))
        got.insert(b);
    EXPECT_EQ(got, c.protected_branches) << c.name;
  }
  LegacyFixture fx;
  fx.make_bare("acme", "repo", {"main"});
  EXPECT_FALSE(is_protected_migration_branch(std::nullopt, fx.home, std::nullopt, "main"));
  EXPECT_FALSE(is_protected_migration_branch(std::string("not a url"), fx.home, std::nullopt, "main"));
  EXPECT_FALSE(is_protected_migration_branch(std::string("https://github.com/acme/missing.git"), fx.home, std::nullopt, "main"));
  EXPECT_TRUE(is_protected_migration_branch(std::nullopt, fx.home, std::string(" x "), "x  "));
  EXPECT_FALSE(is_protected_migration_branch(std::nullopt, fx.home, std::string("  "), "  "));
  // A remote-tracking branch counts when no local one exists.
  LegacyFixture remote;
  remote.make_bare("acme", "repo", {});
  git_repository* repo = nullptr;
  ASSERT_EQ(git_repository_open_bare(&repo, ruzorivuv::repo_path::bare_repo_path(remote.home, "acme", "repo").c_str()), 0);
  testing::commit_file(repo, "refs/remotes/origin/develop", "f", "x");
  git_repository_free(repo);
  EXPECT_TRUE(is_protected_migration_branch(std::string("https://github.com/acme/repo.git"), remote.home, std::nullopt, "develop"));
}

TEST(CommitIdentityTest, NamesAndAddresses) {
  EXPECT_EQ(pick_commit_name({std::nullopt, std::string("  "), std::string("<build bot>\n"), std::string("ops")}), "build bot");
  EXPECT_EQ(pick_commit_name({std::string(" <> "), std::string("\r\n")}), "vornelith-migrate");
  EXPECT_EQ(pick_commit_name({}), "vornelith-migrate");
  const std::string domain = "@vornelith.local";
  EXPECT_EQ(vornelith_local_email("build bot"), "build-bot" + domain);
  EXPECT_EQ(vornelith_local_email("vornelith-migrate"), "vornelith-migrate" + domain);
  EXPECT_EQ(vornelith_local_email("Jos\xc3\xa9.x"), "Jos-.x" + domain);
  EXPECT_EQ(vornelith_local_email(""), domain);
}

}  // namespace
}  // namespace vornelith::migrate
