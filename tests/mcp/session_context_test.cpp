// Caller directory resolution on a real database file, real directories and real repositories.

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/session_ids.hpp"
#include "common/subprocess.hpp"
#include "db/database.hpp"
#include "mcp/session_context.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing {
namespace {

using namespace mcp::session_context;
namespace stdfs = std::filesystem;

void git(const stdfs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  ProcessOptions options;
  options.argv = args;
  options.cwd = dir;
  options.env = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"}, {"GIT_COMMITTER_NAME", "t"},
                 {"GIT_COMMITTER_EMAIL", "t@t"}};
  auto r = run_process(options);
  ASSERT_EQ(r.exit_code, 0) << args[1];
}

TEST(SessionContext, Normalisation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/work/p", "/work/p"},
      {"/work/p///", "/work/p"},
      {"/work\\p\\", "/work/p"},
      {"///", ""},
      {"\\", ""},
      {"c:\\Work\\x\\", "C:/Work/x"},
      {"\\\\?\\c:\\w", "C:/w"},
      {"/d/src", "D:/src"},
      {"/d/", "/d"},
      {"/d/x/", "D:/x"},
      {"/dd/x", "/dd/x"},
      {"d:", "d:"},
      {"c:/", "c:"},
      {"relative/p", "relative/p"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path_str_for_lookup(in), out) << in;
}

class Resolution : public ::testing::Test {
 protected:
  Resolution() : db(db::Database::open(tmp / "vornelith.db")) {
    db.migrate();
    app.set_database(db);
    app.data_dir = tmp / "data";
    db.execute(
        "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
        "VALUES ('a1', 'a1', 'claude-code', '/bin/agent', 't0', 't0')");
  }
  void project(const std::string& id, const std::string& path) {
    db.execute("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES (?1, ?1, ?2, 't0', 't0')", id, path);
  }
  void session(const std::string& id, const std::string& project_id, const std::string& created,
               std::optional<std::string> environment = std::nullopt, bool deleted = false,
               const std::string& status = "ready") {
    db.execute(
        "INSERT INTO sessions_v2 (id, project_id, agent_config_id, environment_id, agent_type, status, deleted_at, "
        "created_at, updated_at) VALUES (?1, ?2, 'a1', ?3, 'claude-code', ?4, ?5, ?6, ?6)",
        id, project_id, environment, status, deleted ? std::optional<std::string>("t9") : std::nullopt, created);
  }
  std::optional<SessionMatch> resolve(const std::string& dir) { return resolve_session_by_directory(app, dir); }
  static SessionMatch m(std::string s, std::string p) { return SessionMatch{std::move(s), std::move(p)}; }

  HermeticHome home;
  TempDir tmp;
  db::Database db;
  state::AppState app;
};

TEST_F(Resolution, RulesInTheirOrder) {
  const std::string live = "11111111-1111-4111-8111-111111111111";
  const std::string older = "22222222-2222-4222-8222-222222222222";
  const std::string gone = "33333333-3333-4333-8333-333333333333";
  const std::string closed = "44444444-4444-4444-8444-444444444444";
  const std::string in_env = "55555555-5555-4555-8555-555555555555";
  const std::string store_home = ruzorivuv::repo_path::vornelith_home().string();
  project("p1", "/wk/p1");
  project("home", store_home);  // a project enclosing the session store itself
  project("p2", "/wk/p2");
  project("p3", "/wk/p3");
  session(live, "p1", "2026-01-02");
  session(older, "p1", "2026-01-01");
  session(gone, "p2", "2026-01-03", std::nullopt, /*deleted=*/true);
  session(closed, "p3", "2026-01-01", std::nullopt, false, "closed");
  db.execute("INSERT INTO environments (id, project_id, name, worktree_path, domain_prefix, created_at, updated_at) "
             "VALUES ('e1', 'p3', 'e', 'C:\\wt\\e1', 'e1', 't0', 't0')");
  session(in_env, "p1", "2026-01-01", std::string("e1"));
  const std::string at_home = "66666666-6666-4666-8666-000000000000";
  session(at_home, "home", "2026-03-01");

  EXPECT_EQ(resolve("/wk/p1"), m(live, "p1"));  // the newest live session of the project
  EXPECT_EQ(resolve("/wk/p1/src/"), m(live, "p1"));
  EXPECT_EQ(resolve("/wk/p2/a"), std::nullopt);  // soft-deleted never
  EXPECT_EQ(resolve("/wk/p3"), m(closed, "p3"));  // closed still resolves
  EXPECT_EQ(resolve("c:\\wt\\e1\\"), m(in_env, "p3"));  // the environment's project
  // The store worktree wins over the project that encloses it; what follows the short id is ignored.
  EXPECT_EQ(resolve(store_home + "/w/" + short_sid_for_session_id(older) + "/deep/er"), m(older, "p1"));
  EXPECT_EQ(resolve(store_home + "/w/ " + short_sid_for_session_id(older) + " /x"), m(older, "p1"));
  // A soft-deleted session's worktree falls through to the project around it.
  EXPECT_EQ(resolve(store_home + "/w/" + short_sid_for_session_id(gone)), m(at_home, "home"));
  // Not a short id: the enclosing project's newest session answers.
  EXPECT_EQ(resolve(store_home + "/w/nothing-here"), m(at_home, "home"));
  EXPECT_EQ(vornelith_w_short_sid_from_normalized(normalize_path_str_for_lookup(store_home + "/w")), std::nullopt);
  EXPECT_EQ(vornelith_w_short_sid_from_normalized(normalize_path_str_for_lookup(store_home + "/w/ /x")), std::nullopt);
  EXPECT_EQ(resolve("/elsewhere"), std::nullopt);
  // A first component of one letter reads as an MSYS drive, so it no longer matches as stored.
  project("one", "/x/one");
  session("abababab-abab-4bab-8bab-abababababab", "one", "2026-04-01");
  EXPECT_EQ(resolve("/x/one"), std::nullopt);
}

TEST_F(Resolution, AProjectPathIsAnExactPrefix) {
  project("under", "/wk/my_p");
  project("pct", "/wk/100%");
  session("66666666-6666-4666-8666-666666666666", "under", "t1");
  session("77777777-7777-4777-8777-777777777777", "pct", "t1");
  EXPECT_EQ(resolve("/wk/my_p/a"), m("66666666-6666-4666-8666-666666666666", "under"));
  EXPECT_EQ(resolve("/wk/myXp/a"), std::nullopt);
  EXPECT_EQ(resolve("/WK/MY_P/a"), std::nullopt);
  EXPECT_EQ(resolve("/wk/my_pa/b"), std::nullopt);
  EXPECT_EQ(resolve("/wk/100x/a"), std::nullopt);
  EXPECT_EQ(resolve_project_by_directory(app, "/wk/myXp/a"), std::nullopt);
  EXPECT_EQ(resolve_project_by_directory(app, "/W/MY_P"), std::nullopt);
}

TEST_F(Resolution, NestedProjectsTheNewestSessionOfAllEnclosingWins) {
  project("outer", "/nest");
  project("inner", "/nest/inner");
  session("88888888-8888-4888-8888-888888888888", "outer", "2026-02-01");
  session("99999999-9999-4999-8999-999999999999", "inner", "2026-01-01");
  EXPECT_EQ(resolve("/nest/inner/x"), m("88888888-8888-4888-8888-888888888888", "outer"));
  EXPECT_EQ(resolve("/nest/inner"), m("99999999-9999-4999-8999-999999999999", "inner"));
}

TEST_F(Resolution, WorkspaceAndWorktreeDirectoriesOfTheDataDirectory) {
  project("p", "/somewhere/else");
  const std::string sid = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
  session(sid, "p", "t1");
  const std::string data = app.data_dir->string();
  EXPECT_EQ(resolve(data + "/workspaces/" + sid + "/src"), m(sid, "p"));
  EXPECT_EQ(resolve(data + "//workspaces/" + sid), m(sid, "p"));
  EXPECT_EQ(resolve(data + "/workspaces"), std::nullopt);
  EXPECT_EQ(resolve(data + "/worktrees/p/" + sid + "/x"), m(sid, "p"));
  EXPECT_EQ(resolve(data + "/worktrees/other/" + sid), std::nullopt);
  EXPECT_EQ(resolve(data + "/worktrees/p"), std::nullopt);
  app.data_dir.reset();
  EXPECT_EQ(resolve(data + "/workspaces/" + sid), std::nullopt);
}

TEST_F(Resolution, ProjectOfADirectoryWithoutSessions) {
  project("lone", "C:\\code\\lone");
  EXPECT_EQ(resolve_project_by_directory(app, "C:/code/lone/src"), "lone");
  EXPECT_EQ(resolve_project_by_directory(app, "C:\\code\\lone\\\\"), "lone");
  EXPECT_EQ(resolve_project_by_directory(app, "C:/code/lonely"), std::nullopt);
  state::AppState empty;
  EXPECT_EQ(resolve_project_by_directory(empty, "C:/code/lone"), std::nullopt);
  EXPECT_EQ(resolve_session_by_directory(empty, "C:/code/lone"), std::nullopt);
}

TEST_F(Resolution, WorkDirectoryFallsBackStepByStep) {
  const std::string sid = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
  project("p", "/projects/p");
  session_services::SessionInfo info;
  info.id = sid;
  info.project_id = "p";
  EXPECT_EQ(resolve_work_dir(app, info), "/projects/p");
  auto worktree = *app.data_dir / "worktrees" / "p" / sid;
  stdfs::create_directories(worktree);
  EXPECT_EQ(resolve_work_dir(app, info), "/projects/p");  // not a repository yet
  git(worktree, {"init", "-q"});
  EXPECT_EQ(resolve_work_dir(app, info), worktree.string());
  auto workspace = *app.data_dir / "workspaces" / sid;
  stdfs::create_directories(workspace);
  EXPECT_EQ(resolve_work_dir(app, info), workspace.string());
  auto store = ruzorivuv::repo_path::vornelith_home() / "w" / short_sid_for_session_id(sid);
  stdfs::create_directories(store);
  EXPECT_EQ(resolve_work_dir(app, info), workspace.string());  // no .git entry in it
  fs::atomic_write(store / ".git", "gitdir: /nowhere\n");
  EXPECT_EQ(resolve_work_dir(app, info), store.string());
  info.project_id = "missing";
  stdfs::remove_all(store);
  stdfs::remove_all(workspace);
  EXPECT_EQ(resolve_work_dir(app, info), std::nullopt);
}

TEST(SessionContext, ReviewCheckout) {
  TempDir tmp;
  const std::string sid = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
  auto repo = tmp / "review";
  stdfs::create_directories(repo / "sub");
  git(repo, {"init", "-q"});
  git(repo, {"commit", "-q", "--allow-empty", "-m", "one"});
  git(repo, {"update-ref", "refs/vornelith/reviews/" + short_sid_for_session_id(sid) + "/at", "HEAD"});
  EXPECT_FALSE(is_review_directory_for_session(repo.string(), sid));  // HEAD names a branch
  git(repo, {"symbolic-ref", "HEAD", "refs/vornelith/reviews/" + short_sid_for_session_id(sid) + "/at"});
  EXPECT_TRUE(is_review_directory_for_session(repo.string(), sid));
  EXPECT_TRUE(is_review_directory_for_session(repo.string(), short_sid_for_session_id(sid)));
  EXPECT_FALSE(is_review_directory_for_session((repo / "sub").string(), sid));
  EXPECT_FALSE(is_review_directory_for_session(repo.string(), "dddddddd-dddd-4ddd-8ddd-dddddddddddd"));
  git(repo, {"checkout", "-q", "--detach"});
  EXPECT_FALSE(is_review_directory_for_session(repo.string(), sid));
  EXPECT_FALSE(is_review_directory_for_session((tmp / "none").string(), sid));
}

TEST(SessionContext, NoSessionAnswerKeepsIdAndDirectory) {
  auto response = no_session_error(mcp::Json::parse(R"({"b":1,"a":2})"), "C:\\odd dir\\");
  EXPECT_EQ(mcp::to_json_text(response),
            R"({"jsonrpc":"2.0","id":{"b":1,"a":2},"error":{"code":-32603,"message":"This directory is not managed by )"
            R"(Vornelith. The Vornelith MCP server only handles directories with an active session in the Vornelith )"
            R"(application. You should not retry this tool call. Directory: C:\\odd dir\\"}})");
}

}  // namespace
}  // namespace vornelith::testing
