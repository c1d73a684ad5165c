// The session tools over a live session with a real store worktree: the dispatch contract with
// real handlers, the dialog tools, the web application address, the checkpoint tools, the
// checkpoint log, and one call through the real tool server.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "client.hpp"
#include "mcp/server.hpp"
#include "pty/claude_conversations.hpp"
#include "ruzorivuv/state_dir.hpp"
#include "tool_fixture.hpp"
#include "mcp/timeline_tools.hpp"
#include "workspace/checkpoints.hpp"
#include "workspace/workspace_state.hpp"

namespace vornelith::testing {
namespace {

using mcp::Json;
namespace stdfs = std::filesystem;

std::string read_whole(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_whole(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every file below the directory with its bytes.
std::map<std::string, std::string> files_below(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out[stdfs::relative(it->path(), dir).string()] = read_whole(it->path());
  return out;
}

TEST_F(ToolsTest, RecordStyleToolsTellAbsentArgumentsFromNull) {
  struct Case {
    std::string tool, missing, record;
  };
  const std::vector<Case> cases = {
      {"prepare_pull_request", "Missing parameters", "PreparePullRequestParams"},
      {"prepare_merge", "Missing directory parameter", "DirectoryParams"},
      {"get_app_url", "Missing directory parameter", "DirectoryParams"},
      {"get_review_threads", "Missing directory parameter", "DirectoryParams"},
      {"create_pr_comment", "Missing parameters", "CreatePrCommentParams"},
      {"edit_pr_comment", "Missing parameters", "EditPrCommentParams"},
      {"list_issues", "Missing parameters", "ListIssuesParams"},
      {"add_issue_comment", "Missing parameters", "AddIssueCommentParams"},
      {"get_issue_tracker_capabilities", "Missing directory parameter", "DirectoryParams"},
      {"excavator_list", "Missing parameters", "DirectoryParams"},
      {"excavator_add", "Missing parameters", "ExcavatorAddParams"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(c.tool, ""), "error -32602 " + c.missing) << c.tool;
    EXPECT_EQ(answer(c.tool, "null"), "error -32602 Invalid parameters: invalid type: null, expected struct " + c.record)
        << c.tool;
  }
  // Member-style tools answer both alike.
  for (const char* tool : {"timeline_log", "create_checkpoint", "save_wip_checkpoint", "repo_git"}) {
    EXPECT_EQ(answer(tool, ""), "error -32602 Missing directory argument") << tool;
    EXPECT_EQ(answer(tool, "null"), "error -32602 Missing directory argument") << tool;
    EXPECT_EQ(answer(tool, R"({"directory":7})"), "error -32602 Missing directory argument") << tool;
  }
  EXPECT_EQ(answer("get_app_url", R"({"directory":7})"),
            "error -32602 Invalid parameters: invalid type: integer `7`, expected a string");
  // Members a record does not name are ignored.
  EXPECT_EQ(answer("get_app_url", in_worktree(R"("title":"x","draft":5)")), "No web app configured for this session.");
}

TEST_F(ToolsTest, CreateSnapshotIsCreateCheckpoint) {
  for (const char* tool : {"create_checkpoint", "create_snapshot"}) {
    SCOPED_TRACE(tool);
    drain();
    EXPECT_EQ(answer(tool, in_worktree()), "error -32602 create_checkpoint: `title` argument is required and must be non-empty");
    EXPECT_EQ(answer(tool, in_worktree(R"("title":"   ","description":"d")")),
              "error -32602 create_checkpoint: `title` argument is required and must be non-empty");
    EXPECT_EQ(answer(tool, in_worktree(R"("title":5,"description":"d")")),
              "error -32602 create_checkpoint: `title` argument is required and must be non-empty");
    EXPECT_EQ(answer(tool, in_worktree(R"("title":"t","description":["d"])")),
              "error -32602 create_checkpoint: `description` argument is required and must be non-empty");
    // Argument errors come before the directory is looked at.
    EXPECT_EQ(answer(tool, in_dir("/nowhere", R"("description":"d")")),
              "error -32602 create_checkpoint: `title` argument is required and must be non-empty");
    EXPECT_EQ(answer(tool, in_dir("/nowhere", R"("title":"t","description":"d")")),
              "No active session found for this directory.");
    EXPECT_EQ(answer(tool, in_worktree(R"("title":"  Fix login  ","description":"\tWhy it works\n")")),
              "Proposed checkpoint \"Fix login\" presented to user for confirmation. The user can accept, edit, or "
              "cancel; no checkpoint is committed until they confirm.");
    EXPECT_EQ(events_named("mcp:prepare_checkpoint"),
              std::vector<std::string>{fmt::format(R"({{"session_id":"{}","title":"Fix login","description":"Why it works"}})",
                                                   session_id)});
  }
}

TEST_F(ToolsTest, AReviewCheckoutGetsThePlainRefusalAndNoEvent) {
  // A pull-request review checkout inside the project: HEAD names the session's review ref.
  auto review = project_repo / "review";
  stdfs::create_directories(review);
  git_ok(review, {"init", "-q"});
  git_ok(review, {"symbolic-ref", "HEAD", "refs/vornelith/reviews/" + sid + "/at"});
  drain();
  for (const char* tool : {"create_checkpoint", "create_snapshot"}) {
    EXPECT_EQ(answer(tool, in_dir(review, R"("title":"t","description":"d")")),
              "This is a review-only pull request session. Checkpoints are not available in this mode; use the review "
              "tools, or ask the user to open the PR as a full session before making durable changes.");
  }
  EXPECT_TRUE(drain().empty());
}

TEST_F(ToolsTest, DialogsCheckMode) {
  drain();
  EXPECT_EQ(answer("prepare_pull_request", in_worktree(R"("title":"","description":"body")")),
            "Pull request dialog opened in Vornelith with your title and description pre-filled. The user can review "
            "and submit it.");
  EXPECT_EQ(answer("prepare_pull_request", in_worktree(R"("title":"T","description":"body","draft":true)")),
            "Pull request dialog opened in Vornelith with your title and description pre-filled. The user can review "
            "and submit it.");
  EXPECT_EQ(events_named("mcp:prepare_pr"),
            (std::vector<std::string>{
                fmt::format(R"({{"session_id":"{}","title":"","description":"body","draft":false}})", session_id),
                fmt::format(R"({{"session_id":"{}","title":"T","description":"body","draft":true}})", session_id)}));
  EXPECT_EQ(answer("prepare_pull_request", in_worktree(R"("title":"T","description":"b","draft":null)")),
            "error -32602 Invalid parameters: invalid type: null, expected a boolean");
  EXPECT_EQ(answer("prepare_pull_request", in_worktree(R"("description":"b")")),
            "error -32602 Invalid parameters: missing field `title`");
  // No project document: the project integrates by pull request.
  EXPECT_EQ(answer("prepare_merge", in_worktree()),
            "failed This project is configured to create pull requests instead of merging directly. Use the "
            "prepare_pull_request tool instead.");
  EXPECT_TRUE(drain().empty());

  write_whole(project_repo / ".vorn/project.yaml", "git:\n  integration_mode: merge\n");
  EXPECT_EQ(answer("prepare_pull_request", in_worktree(R"("title":"T","description":"b")")),
            "failed This project is configured to merge and push directly instead of creating pull requests. Use the "
            "prepare_merge tool instead.");
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(answer("prepare_merge", in_worktree(R"("title":"ignored")")),
            "Merge dialog opened in Vornelith. The user can review and confirm the merge.");
  EXPECT_EQ(events_named("mcp:prepare_merge"), std::vector<std::string>{fmt::format(R"({{"session_id":"{}"}})", session_id)});

  EXPECT_EQ(answer("prepare_merge", in_dir("/nowhere")),
            "error -32603 This directory is not managed by Vornelith. The Vornelith MCP server only handles "
            "directories with an active session in the Vornelith application. You should not retry this tool call. "
            "Directory: /nowhere");
  auto held = app.session_manager->manager;
  app.session_manager->manager.reset();
  EXPECT_EQ(answer("prepare_merge", in_worktree()), "error -32603 Session manager not initialized");
  app.session_manager->manager = held;
  manager->close_session(session_id);  // the registry lets go; the row stays live
  EXPECT_EQ(answer("prepare_merge", in_worktree()), "failed Session not found: " + session_id);
}

TEST_F(ToolsTest, AppUrl) {
  EXPECT_EQ(answer("get_app_url", in_worktree()), "No web app configured for this session.");
  db.execute("UPDATE sessions_v2 SET subdomain = 'abc', assigned_port = 5173 WHERE id = ?1", session_id);
  EXPECT_EQ(answer("get_app_url", in_worktree()),
            "Your web application is available at https://abc.vorn (standard HTTPS port 443, no port number needed in "
            "URLs). Use this URL instead of localhost or 127.0.0.1.");
  // A registered project that no live session belongs to is refused, not answered with the fallback.
  auto lonely = root / "lonely";
  stdfs::create_directories(lonely);
  add_project(lonely, "Lonely");
  auto r = call("get_app_url", in_dir(lonely));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, -32603);
  EXPECT_NE(r.error->message.find("Directory: " + lonely.string()), std::string::npos);
}

TEST_F(ToolsTest, SaveWipCheckpoint) {
  const std::string head = head_of(worktree), line = head_ref();
  drain();
  EXPECT_EQ(answer("save_wip_checkpoint", in_worktree()),
            "error -32603 save_wip_checkpoint failed: no pending workspace changes to save");
  EXPECT_TRUE(drain().empty());

  auto conversation = manager->get_session(session_id)->cli_session_id;
  write_whole(*pty::claude_history_path(worktree, conversation), "{\"turn\":1}\n");
  write_whole(worktree / "work.txt", "attempt one\n");
  auto r = call("save_wip_checkpoint", in_worktree(R"("title":"  ","description":"first try")"));
  ASSERT_FALSE(r.error) << r.error->message;
  std::string text = result_text(r);
  ASSERT_TRUE(text.starts_with("Saved local WIP ")) << text;
  const std::string wip = text.substr(16, 40);
  EXPECT_EQ(text, "Saved local WIP " + wip +
                      " on the timeline. To start a fresh attempt from a previous point, call `restore_checkpoint` next.");
  EXPECT_EQ(git_ok(worktree, {"log", "-1", "--format=%B", wip}),
            "Agent work in progress\n\nfirst try\n\nVornelith-Kind: wip");
  EXPECT_EQ(git_ok(worktree, {"rev-parse", wip + "^"}), head);
  EXPECT_NE(git_ok(worktree, {"for-each-ref", "--points-at", wip, "refs/vornelith/wip/"}), "");
  EXPECT_EQ(head_of(worktree), head);
  EXPECT_EQ(head_ref(), line);
  EXPECT_EQ(git_ok(worktree, {"rev-parse", line}), head);
  EXPECT_EQ(events_named("session:checkpoint_created"),
            std::vector<std::string>{fmt::format(R"({{"sessionId":"{}","checkpointId":"{}"}})", session_id, wip)});
  const auto state = ruzorivuv::vorn::session_state_dir_for_worktree(worktree) / "agent-history";
  const auto first_history = files_below(state);
  ASSERT_FALSE(first_history.empty());

  // Nothing changed since: the same capture again, and its event again.
  EXPECT_EQ(result_text(call("save_wip_checkpoint", in_worktree(R"("description":"first try")"))), text);
  EXPECT_EQ(events_named("session:checkpoint_created").size(), 1u);

  // A capture that fails after the history was taken puts the history back.
  write_whole(*pty::claude_history_path(worktree, conversation), "{\"turn\":1}\n{\"turn\":2}\n");
  const std::string dot_git = read_whole(worktree / ".git");
  write_whole(worktree / ".git", "gitdir: /nowhere/at/all\n");
  auto failed = call("save_wip_checkpoint", in_worktree());
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, -32603);
  EXPECT_TRUE(failed.error->message.starts_with("save_wip_checkpoint failed: ")) << failed.error->message;
  EXPECT_EQ(files_below(state), first_history);
  EXPECT_TRUE(drain().empty());
  write_whole(worktree / ".git", dot_git);

  // Two saves at once: each holds the state directory for both of its captures.
  write_whole(worktree / "work.txt", "attempt two\n");
  std::vector<std::string> answers(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] { answers[i] = result_text(call_tool(app, "save_wip_checkpoint", args(in_worktree()))); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_TRUE(answers[0].starts_with("Saved local WIP ")) << answers[0];
  EXPECT_NE(answers[0], text);
  auto second_history = files_below(state);
  EXPECT_NE(second_history, first_history);  // the second turn is there
  EXPECT_EQ(events_named("session:checkpoint_created").size(), 2u);

  // A session whose store worktree is not there.
  stdfs::rename(worktree, worktree.string() + ".away");
  EXPECT_EQ(answer("save_wip_checkpoint", in_dir(worktree)),
            fmt::format("error -32603 save_wip_checkpoint: substrate worktree missing for session {}; open the session in "
                        "the app first",
                        session_id));
  stdfs::rename(worktree.string() + ".away", worktree);
  EXPECT_EQ(answer("save_wip_checkpoint", in_dir("/nowhere")), "No active session found for this directory.");
}

TEST_F(ToolsTest, TimelineLog) {
  const std::string header = fmt::format("Timeline for session {} (", session_id.substr(0, 8));
  EXPECT_EQ(answer("timeline_log", in_worktree()),
            header + "0 entries):\n  No checkpoints yet. Use create_checkpoint to save a point worth returning to.");
  for (int i = 0; i < 3; ++i) {
    write_whole(worktree / "n.txt", std::to_string(i));
    workspace::create_session_checkpoint_for_state(app, session_id, worktree, "cp " + std::to_string(i), std::nullopt,
                                                   ports);
  }
  std::string all = header + "3 entries):";
  for (const auto& row : workspace::list_session_checkpoints_for_state(app, session_id, std::nullopt))
    all += fmt::format("\n  {} [{}] {} ({})", row.id.substr(0, 8), row.kind, row.head_oid.substr(0, 8), row.created_at);
  EXPECT_EQ(answer("timeline_log", in_worktree()), all);
  EXPECT_EQ(all.back(), ')');  // no line feed at the end
  auto lines_of = [&](const std::string& limit) {
    std::string text = answer("timeline_log", in_worktree("\"limit\":" + limit));
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  const std::vector<std::pair<std::string, int>> limits = {
      {"0", 1}, {"-5", 1}, {"1", 1}, {"2", 2}, {"5000", 3}, {"2.0", 3}, {"\"2\"", 3}, {"true", 3},
      {"null", 3}, {"18446744073709551615", 3}, {"-9223372036854775808", 1}};
  for (const auto& [limit, lines] : limits) EXPECT_EQ(lines_of(limit), lines) << limit;
  EXPECT_EQ(mcp::timeline_tools::read_log_limit(args(R"({"limit":5000})")), 1000);
  EXPECT_EQ(answer("timeline_log", in_dir("/nowhere")), "No active session found for this directory.");
}

// The tool server's own client gets the same answer over both protocols.
TEST_F(ToolsTest, TimelineLogThroughTheToolServer) {
  auto runtime = std::make_shared<runtime::Runtime>(2, 2);
  app.runtime = runtime;
  mcp::ServerOptions options;
  options.app = app;
  options.port = 0;
  options.token = std::string(64, 'd');
  auto server = mcp::McpHttpServer::start(std::move(options));
  ASSERT_TRUE(server);
  const std::string expected = mcp::to_json_text(call("timeline_log", in_worktree(), Json("log-1")));
  Json body = Json::parse(R"({"jsonrpc":"2.0","id":"log-1","method":"tools/call","params":{"name":"timeline_log"}})");
  body["params"]["arguments"] = Json::parse(in_worktree());
  McpRequest request;
  request.headers = {{"Authorization", "Bearer " + std::string(64, 'd')}, {"Content-Type", "application/json"}};
  request.body = body.dump();
  Http1Client h1(server->port());
  Http2Client h2(server->port());
  for (McpClient* client : std::initializer_list<McpClient*>{&h1, &h2}) {
    McpReply reply = client->send(request);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, expected);
  }
  server.reset();
  runtime->shutdown();
}

}  // namespace
}  // namespace vornelith::testing
