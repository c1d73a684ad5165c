// The timeline, checkpoint-diff, restore and merge-checkpoint tools over a real session store:
// checkpoints on the session's lines in the project's store, the materialised worktree, the real
// database; one call goes through a real tool server on 127.0.0.1.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../workspace/workspace_fixture.hpp"
#include "client.hpp"
#include "db/database.hpp"
#include "session_services/session_workspace.hpp"
#include "common/runtime.hpp"
#include "environment/git2.hpp"
#include "mcp/server.hpp"
#include "pty/claude_conversations.hpp"
#include "pty/line_capture.hpp"
#include "pty/recording_tape.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/payload_writers.hpp"
#include "ruzorivuv/state_dir.hpp"
#include "ruzorivuv/wip.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/summary.hpp"
#include "tool_call.hpp"
#include "workspace/checkpoints.hpp"
#include "workspace/restore.hpp"

namespace vornelith::testing {
namespace {

namespace stdfs = std::filesystem;
using mcp::Json;

class CheckpointToolsTest : public WorkspaceSessionTest {
 protected:
  void SetUp() override {
    WorkspaceSessionTest::SetUp();
    write_file(worktree / "a.txt", "one\n");
    cp1 = checkpoint("one");
    write_file(worktree / "a.txt", "two\n");
    write_file(worktree / "b.txt", "bee\n");
    cp2 = checkpoint("two");
    drain();
  }
  std::string checkpoint(const std::string& title) {
    return workspace::ruzorivuv_create_checkpoint(worktree, session_id, title, std::nullopt, std::nullopt,
                                                  std::nullopt, std::nullopt)
        .id;
  }

  mcp::JsonRpcResponse call(const std::string& tool, Json arguments) {
    arguments["directory"] = worktree.string();
    return call_tool(app, tool, arguments);
  }
  std::string text(const std::string& tool, Json arguments) {
    auto r = call(tool, std::move(arguments));
    EXPECT_TRUE(r.result.has_value()) << mcp::to_json_text(r);
    return result_text(r);
  }
  // "error <code> <message>", or "failed <text>" for an isError result, or the text.
  std::string outcome(const std::string& tool, Json arguments) {
    auto r = call(tool, std::move(arguments));
    if (r.error) return fmt::format("error {} {}", r.error->code, r.error->message);
    if (r.result->contains("isError")) return "failed " + result_text(r);
    return result_text(r);
  }

  // A commit in the store made through libgit2 (the store's hook refuses the git program's ref
  // edits): the files of `parents[0]` (none without parents) with `changes` over them, on `ref`
  // when given.
  std::string store_commit(const std::map<std::string, std::string>& changes, const std::vector<std::string>& parents,
                           const std::optional<std::string>& ref = std::nullopt) {
    auto bare = environment::open_repository(store.string());
    std::vector<git_oid> ids;
    for (const auto& p : parents) ids.push_back(*environment::parse_full_oid(p));
    std::map<std::string, std::string> files;
    if (!ids.empty()) {
      git_commit* c = nullptr;
      EXPECT_EQ(git_commit_lookup(&c, bare.get(), &ids[0]), 0);
      environment::CommitPtr owner(c);
      files = tree_files(bare.get(), *git_commit_tree_id(c));
    }
    for (const auto& [path, content] : changes) files[path] = content;
    return environment::oid_to_hex(make_commit(bare.get(), files, ids, ref));
  }
  std::string line(const std::string& name) { return ruzorivuv::worktree::line_ref_name(sid, name); }
  std::vector<std::string> event_names_only() {
    std::vector<std::string> names;
    for (const auto& e : drain()) names.push_back(e.name);
    return names;
  }

  std::string cp1, cp2;
};

TEST_F(CheckpointToolsTest, TimelineGraphMarksTheWorktreeHeadElseTheRecordedCheckpoint) {
  workspace::persist_current_checkpoint_mirror(app, session_id, cp1);
  Json graph = Json::parse(text("timeline_graph", Json::object()));
  std::vector<std::string> keys;
  for (auto it = graph.begin(); it != graph.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "current_checkpoint_id", "checkpoint_count", "nodes"}));
  EXPECT_EQ(graph["session_id"], session_id);
  EXPECT_EQ(graph["current_checkpoint_id"], cp2);
  ASSERT_EQ(graph["checkpoint_count"], 2);
  const Json& newest = graph["nodes"][0];
  std::vector<std::string> node_keys;
  for (auto it = newest.begin(); it != newest.end(); ++it) node_keys.push_back(it.key());
  EXPECT_EQ(node_keys, (std::vector<std::string>{"id", "parent_id", "kind", "title", "description", "created_at",
                                                 "is_latest"}));
  EXPECT_EQ(newest["id"], cp2);
  EXPECT_EQ(newest["parent_id"], cp1);
  EXPECT_EQ(newest["title"], "two");
  EXPECT_TRUE(newest["description"].is_null());
  EXPECT_EQ(newest["is_latest"], true);
  EXPECT_EQ(graph["nodes"][1]["is_latest"], false);

  // Without the worktree on this device the recorded checkpoint counts (the listing reads a
  // checkout of the store elsewhere).
  const auto elsewhere = root / "elsewhere-checkout";
  stdfs::rename(worktree, elsewhere);
  auto previous = session_services::session_workspace::set_materializer(
      [elsewhere](const stdfs::path&, const stdfs::path&, const std::string&) { return elsewhere; });
  graph = Json::parse(text("timeline_graph", {{"directory", (*app.data_dir / "workspaces" / session_id).string()}}));
  session_services::session_workspace::set_materializer(previous);
  EXPECT_EQ(graph["current_checkpoint_id"], cp1);
  EXPECT_EQ(graph["nodes"][1]["is_latest"], true);
  EXPECT_EQ(graph["nodes"][0]["is_latest"], false);
}

TEST_F(CheckpointToolsTest, TimelineGraphOfASessionWithoutCheckpoints) {
  // A second session of the same project, never checkpointed.
  auto r = request(project_id, "cfg-claude");
  r.session_id = "7e3c9a51-2b4d-4f6e-8a1c-9d2e3f4a5b6c";
  r.base_branch = "main";
  const std::string other = manager->create_session_inner(r).id;
  workspace::persist_current_checkpoint_mirror(app, other, cp1);
  const Json graph =
      Json::parse(result_text(call_tool(app, "timeline_graph", Json{{"directory", (*app.data_dir / "workspaces" / other).string()}})));
  EXPECT_TRUE(graph["current_checkpoint_id"].is_null());
  EXPECT_EQ(graph["checkpoint_count"], 0);
  EXPECT_EQ(graph["nodes"], Json::array());
}

TEST_F(CheckpointToolsTest, CheckpointSemanticDiffAgainstTheMergeBase) {
  EXPECT_EQ(outcome("get_checkpoint_semantic_diff", {{"source_checkpoint_id", cp2}}),
            "Source and current tip are the same checkpoint; nothing to fold in.");
  EXPECT_EQ(outcome("get_checkpoint_semantic_diff", {{"source_checkpoint_id", cp1}}),
            "Source is already an ancestor of the current tip; nothing new to fold in.");
  // A sibling of cp2 whose tree is cp1's.
  const std::string same_tree = store_commit({{"a.txt", "one\n"}}, {cp1}, line("same"));
  EXPECT_EQ(outcome("get_checkpoint_semantic_diff", {{"source_checkpoint_id", same_tree}}),
            "No file changes between source and current line's ancestor.");
  // A sibling that edits a.txt, adds c.txt and deletes nothing of cp1.
  const std::string sibling = store_commit({{"a.txt", "one\nmore\n"}, {"c.txt", "sea\n"}}, {cp1}, line("side"));
  auto summary = [](const std::string& p, const std::string& o, const std::string& n) {
    return semantic_diff::format_semantic_summary(semantic_diff::compute_semantic_diff(p, o, n));
  };
  EXPECT_EQ(outcome("get_checkpoint_semantic_diff", {{"source_checkpoint_id", sibling}}),
            summary("a.txt", "one\n", "one\nmore\n") + "\n" + summary("c.txt", "", "sea\n"));

  // Refusals.
  EXPECT_EQ(outcome("get_checkpoint_semantic_diff", {{"source_checkpoint_id", "xyz"}}).rfind(
                "failed get_checkpoint_semantic_diff: source_checkpoint_id xyz is not a valid git oid: ", 0),
            0u);
  const std::string loose = store_commit({{"z.txt", "z\n"}}, {cp1});
  EXPECT_EQ(outcome("get_checkpoint_semantic_diff", {{"source_checkpoint_id", loose}}),
            "failed Checkpoint " + loose + " is not reachable from this session's line refs.");
  write_file(worktree / "a.txt", "wip\n");
  auto wip = ruzorivuv::worktree::capture_wip(ruzorivuv::repo_path::vornelith_home(), sid, std::nullopt, std::nullopt);
  ASSERT_TRUE(wip.has_value());
  const std::string wip_id = environment::oid_to_hex(wip->commit);
  EXPECT_EQ(outcome("get_checkpoint_semantic_diff", {{"source_checkpoint_id", wip_id}}),
            "failed Checkpoint " + wip_id + " is not reachable from this session's line refs.");
  EXPECT_EQ(outcome("get_checkpoint_semantic_diff", Json::object()),
            "error -32602 Missing source_checkpoint_id argument");
}

TEST_F(CheckpointToolsTest, CheckpointAndPublishedDiffs) {
  EXPECT_EQ(outcome("checkpoint_diff", {{"checkpoint_id", cp2}, {"path", 5}}),
            "2 files changed at this checkpoint vs the base branch.\nM a.txt\n+ b.txt");
  const Json file = Json::parse(outcome("checkpoint_diff", {{"checkpoint_id", cp2}, {"path", "a.txt"}}));
  EXPECT_EQ(outcome("checkpoint_diff", {{"checkpoint_id", cp2}, {"path", "a.txt"}}), file.dump(2));
  EXPECT_FALSE(file.contains("isBinary"));

  write_file(worktree / "bin.dat", std::string("\0\1\2", 3));
  const std::string cp3 = checkpoint("three");
  EXPECT_EQ(outcome("checkpoint_diff", {{"checkpoint_id", cp3}}),
            "1 file changed at this checkpoint vs the base branch.\n+ bin.dat");
  EXPECT_EQ(outcome("checkpoint_diff", {{"checkpoint_id", cp3}, {"path", "bin.dat"}}),
            Json({{"isBinary", true}, {"filePath", "bin.dat"}}).dump(2));
  EXPECT_EQ(outcome("checkpoint_diff", {{"checkpoint_id", "zz"}}).rfind("failed Failed to load checkpoint summary: ", 0),
            0u);

  const std::string unpublished =
      "This session has no published projection yet. Publish first (or use `workspace_diff`/`checkpoint_diff` to "
      "inspect uncommitted state).";
  EXPECT_EQ(outcome("pr_diff", Json::object()), unpublished);
  db::set_session_last_published_checkpoint_id(db, session_id, cp3);
  EXPECT_EQ(outcome("pr_diff", Json::object()), "1 file changed at this checkpoint vs the base branch.\n+ bin.dat");

  EXPECT_EQ(outcome("checkpoint_diff", Json::object()), "error -32602 Missing checkpoint_id argument");
  EXPECT_EQ(mcp::to_json_text(call_tool(app, "checkpoint_diff", std::nullopt)).find("Missing directory argument") !=
                std::string::npos,
            true);
}

TEST_F(CheckpointToolsTest, RestoreCheckpointArgumentsAndFailures) {
  const std::string required = "restore_checkpoint: `checkpoint_id` argument is required and must be non-empty";
  EXPECT_EQ(outcome("restore_checkpoint", Json::object()), "error -32602 " + required);
  EXPECT_EQ(outcome("restore_checkpoint", {{"checkpoint_id", "  \t"}}), "error -32602 " + required);
  EXPECT_EQ(outcome("restore_checkpoint", {{"checkpoint_id", 12}}), "error -32602 " + required);
  EXPECT_EQ(mcp::to_json_text(call_tool(app, "restore_checkpoint", Json{{"checkpoint_id", cp1}})),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Missing directory argument"}})");
  EXPECT_EQ(outcome("restore_checkpoint", {{"checkpoint_id", "not-hex"}})
                .rfind("error -32603 restore_checkpoint failed: Invalid operation: Ruzorivuv checkpoint id must be "
                       "a commit OID; got not-hex: ",
                       0),
            0u);
  EXPECT_EQ(event_names_only(), std::vector<std::string>{});
}

TEST_F(CheckpointToolsTest, RestoreCheckpointRestoresAndAnnouncesInOrder) {
  EXPECT_EQ(outcome("restore_checkpoint", {{"checkpoint_id", " " + cp1 + "\n"}}),
            "Restored session to checkpoint " + cp1 +
                ". The workspace, agent history, and recording are now at that point. Any uncommitted work has been "
                "auto-saved as a WIP tip in the timeline. If the target was itself a WIP, it has been consumed.");
  EXPECT_EQ(head_of(worktree), cp1);
  std::vector<std::string> names;
  std::vector<Json> restored;
  for (const auto& e : drain()) {
    names.push_back(e.name);
    if (e.name == "session:checkpoint_restored") restored.push_back(Json::parse(e.payload_json));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"session:restore_started", "session:restore_complete",
                                             "session:checkpoint_restored"}));
  EXPECT_EQ(restored, (std::vector<Json>{{{"sessionId", session_id}, {"checkpointId", cp1}}}));
}

TEST_F(CheckpointToolsTest, RestoreCheckpointThatNeedsABaseUpdateSaysSo) {
  write_file(worktree / "a.txt", "work in progress\n");
  auto wip = ruzorivuv::worktree::capture_wip(ruzorivuv::repo_path::vornelith_home(), sid, std::nullopt, std::nullopt);
  ASSERT_TRUE(wip.has_value());
  write_file(worktree / "a.txt", "two\n");
  const std::string main_tip = git_ok(store, {"rev-parse", "refs/heads/main"});
  store_commit({{"README.md", "moved on\n"}}, {main_tip}, std::string("refs/heads/main"));
  const std::string wip_id = environment::oid_to_hex(wip->commit);
  EXPECT_EQ(outcome("restore_checkpoint", {{"checkpoint_id", wip_id}}),
            "Update from base is required before checkpoint " + wip_id +
                " can be restored. Ask the user to run Update from base in the app, then call `restore_checkpoint` "
                "for the same checkpoint again.");
  EXPECT_EQ(event_names_only(), (std::vector<std::string>{"session:restore_started", "session:restore_complete"}));
}

TEST_F(CheckpointToolsTest, MergeCheckpointRefusalsRollBackAndWriteNothing) {
  const std::string ahead = store_commit({{"a.txt", "two\n"}, {"b.txt", "bee\n"}, {"d.txt", "d\n"}}, {cp2}, line("ahead"));
  const std::string orphan = store_commit({{"o.txt", "o\n"}}, {}, line("orphan"));
  const std::string loose = store_commit({{"z.txt", "z\n"}}, {cp1});
  const std::string sibling = store_commit({{"a.txt", "one\n"}, {"c.txt", "sea\n"}}, {cp1}, line("side"));
  const std::string prefix = "failed create_merge_checkpoint: ";
  const struct {
    std::string source;
    std::string answer;
  } cases[] = {
      {cp2, prefix + "Cannot merge a checkpoint with itself."},
      {loose, prefix + "Checkpoint " + loose + " is not reachable from this session's line refs."},
      {orphan, prefix + "The source and destination share no common ancestor."},
      {ahead, prefix + "The source descends from the current tip - use restore_checkpoint to walk forward instead of "
                       "merging."},
      {cp1, prefix + "Nothing to merge - the current tip already contains every change in the source."},
      // The worktree still equals the tip: the commit would change nothing.
      {sibling, prefix + "finalize: Invalid operation: ruzorivuv merge: the merge produced no changes relative to "
                         "the current tip. Either every source-side change was already present or every conflict was "
                         "resolved back to ours."},
  };
  const auto tape = pty::recording::live_tape_path(*app.data_dir / "recordings", session_id);
  const std::string bytes = "{\"version\":2,\"timestamp\":1700000000}\n[1.0,\"o\",\"a\"]\n";
  write_file(tape, bytes);
  // Earlier histories in the worktree, and newer ones the captures would put in their place.
  ruzorivuv::vorn::replace_agent_history(worktree, "{\"old\":\"agent\"}\n");
  ruzorivuv::vorn::replace_terminal_history(worktree, "{\"old\":\"terminal\"}\n");
  write_file(*pty::claude_history_path(worktree, manager->get_session(session_id)->cli_session_id), "{\"n\":1}\n");
  write_file(pty::line_capture::history_path(*app.data_dir, session_id), "{\"line\":\"$ make\"}\n");
  const auto state_dir = ruzorivuv::vorn::session_state_dir_for_worktree(worktree);
  const auto state_before = dir_files(state_dir);
  ASSERT_FALSE(state_before.empty());
  for (const auto& c : cases) {
    EXPECT_EQ(outcome("create_merge_checkpoint", {{"source_checkpoint_id", c.source}, {"title", "T"}, {"description", "D"}}),
              c.answer);
    EXPECT_EQ(head_of(worktree), cp2);
    EXPECT_EQ(read_file(tape), bytes);             // the recording chunk went back
    EXPECT_EQ(dir_files(state_dir), state_before);  // and both histories
  }
  EXPECT_EQ(event_names_only(), std::vector<std::string>{});

  const Json args = {{"source_checkpoint_id", cp1}, {"title", "T"}, {"description", "D"}};
  auto with = [&](const std::string& key, const Json& value) {
    Json a = args;
    a[key] = value;
    return outcome("create_merge_checkpoint", a);
  };
  EXPECT_EQ(with("title", "   "), "error -32602 title must be a non-empty string");
  EXPECT_EQ(with("description", nullptr), "error -32602 description must be a non-empty string");
  EXPECT_EQ(with("source_checkpoint_id", 4), "error -32602 Missing source_checkpoint_id argument");
  EXPECT_EQ(with("source_checkpoint_id", " " + cp1).rfind("error -32602 source_checkpoint_id  " + cp1 +
                                                          " is not a valid git oid: ", 0),
            0u);
}

// Another session's checkpoint, named whole or by a prefix, gets from every checkpoint tool the
// answer of an id that names nothing (of the same form), and nothing of the session's changes: no
// capture, no event, the worktree as it was.
TEST_F(CheckpointToolsTest, AnotherSessionsCheckpointIsAnsweredAsOneThatDoesNotExist) {
  const std::string foreign =
      store_commit({{"a.txt", "FOREIGN-MARK\n"}}, {cp1}, std::string("refs/vornelith/sessions/zzzzzzzzzzzzz/lines/l1"));
  write_file(worktree / "a.txt", "uncommitted\n");
  drain();
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  const struct {
    std::string tool;
    std::string key;
    Json more;
  } tools[] = {
      {"checkpoint_diff", "checkpoint_id", Json::object()},
      {"checkpoint_diff", "checkpoint_id", {{"path", "a.txt"}}},
      {"restore_checkpoint", "checkpoint_id", Json::object()},
      {"get_checkpoint_semantic_diff", "source_checkpoint_id", Json::object()},
      {"create_merge_checkpoint", "source_checkpoint_id", {{"title", "T"}, {"description", "D"}}},
  };
  for (const size_t length : {size_t{40}, size_t{10}, size_t{4}}) {
    const std::string named = foreign.substr(0, length);
    const std::string nothing(length, 'e');
    for (const auto& t : tools) {
      auto answer = [&](const std::string& checkpoint) {
        Json arguments = t.more;
        arguments[t.key] = checkpoint;
        return outcome(t.tool, arguments);
      };
      const std::string unknown = answer(nothing);
      EXPECT_EQ(answer(named), replaced(unknown, nothing, named)) << t.tool << " " << named;
      EXPECT_EQ(unknown.find("FOREIGN"), std::string::npos) << unknown;
    }
  }
  EXPECT_EQ(event_names_only(), std::vector<std::string>{});
  EXPECT_EQ(head_of(worktree), cp2);
  EXPECT_EQ(read_file(worktree / "a.txt"), "uncommitted\n");
  // The session's own checkpoint still answers.
  EXPECT_EQ(outcome("checkpoint_diff", {{"checkpoint_id", cp2}}),
            "2 files changed at this checkpoint vs the base branch.\nM a.txt\n+ b.txt");
}

TEST_F(CheckpointToolsTest, MergeCheckpointCommitsOnTheTipWithItsTrailers) {
  const std::string sibling = store_commit({{"a.txt", "one\n"}, {"c.txt", "sea\n"}}, {cp1}, line("side"));
  auto merge_once = [&](const std::string& title) {
    write_file(worktree / ("folded-" + title + ".txt"), "sea\n");
    auto r = call("create_merge_checkpoint", {{"source_checkpoint_id", sibling}, {"title", " " + title + " "},
                                              {"description", "folded in"}});
    EXPECT_TRUE(r.result.has_value());
    EXPECT_FALSE(r.result->contains("isError")) << mcp::to_json_text(r);
    const std::string id = (*r.result)["checkpoint_id"];
    EXPECT_EQ(result_text(r), "Merge checkpoint created at " + id + ".\nTitle: " + title + "\nMerged-from: " + sibling);
    std::vector<std::string> keys;
    for (auto it = r.result->begin(); it != r.result->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"content", "checkpoint_id"}));
    return id;
  };
  const std::string first = merge_once("plain");
  EXPECT_EQ(head_of(worktree), first);
  EXPECT_EQ(git_ok(worktree, {"rev-list", "--parents", "-n", "1", first}), first + " " + cp2);
  const std::string message = message_and_author(first).first;
  EXPECT_NE(message.find("plain\n\nfolded in\n\nVornelith-Kind: merge\nVornelith-Merged-From-Checkpoint: " + sibling),
            std::string::npos)
      << message;
  EXPECT_EQ(message.find("Vornelith-Dvr-Time-Ms"), std::string::npos);

  // With a live recording the commit records the time since its start, and the chunk is taken.
  const auto tape = pty::recording::live_tape_path(*app.data_dir / "recordings", session_id);
  write_file(tape, "{\"version\":2,\"timestamp\":1700000000}\n[1.0,\"o\",\"a\"]\n");
  const std::string second = merge_once("timed");
  EXPECT_EQ(git_ok(worktree, {"rev-list", "--parents", "-n", "1", second}), second + " " + first);
  EXPECT_NE(message_and_author(second).first.find("\nVornelith-Dvr-Time-Ms: "), std::string::npos);
  EXPECT_FALSE(stdfs::exists(tape));
  EXPECT_EQ(event_names_only(), std::vector<std::string>{});
}

// The agent's conversation cannot be read (a directory stands where its file goes): the merge
// checkpoint is taken all the same, and the tool's answer says that the conversation was not kept
// and why.
TEST_F(CheckpointToolsTest, AMergeCheckpointWithoutTheConversationSaysSo) {
  const std::string sibling = store_commit({{"c.txt", "sea\n"}}, {cp1}, line("side"));
  const auto conversation = *pty::claude_history_path(worktree, manager->get_session(session_id)->cli_session_id);
  stdfs::remove_all(conversation);
  stdfs::create_directories(conversation);
  write_file(worktree / "c.txt", "sea\n");
  auto r = call("create_merge_checkpoint", {{"source_checkpoint_id", sibling}, {"title", "T"}, {"description", "D"}});
  ASSERT_TRUE(r.result.has_value()) << mcp::to_json_text(r);
  EXPECT_FALSE(r.result->contains("isError")) << mcp::to_json_text(r);
  EXPECT_EQ(head_of(worktree), (*r.result)["checkpoint_id"]);
  EXPECT_NE(result_text(r).find("\nThe agent's conversation was not kept in the checkpoint: "), std::string::npos)
      << result_text(r);
}

TEST_F(CheckpointToolsTest, ThroughARealToolServer) {
  auto runtime = std::make_shared<runtime::Runtime>(2, 2);
  app.runtime = runtime;
  mcp::ServerOptions options;
  options.app = app;
  options.port = 0;
  options.token = std::string(64, 'd');
  auto server = mcp::McpHttpServer::start(std::move(options));
  ASSERT_TRUE(server);
  Http1Client client(server->port());
  McpRequest request;
  request.headers = {{"Authorization", "Bearer " + std::string(64, 'd')}, {"Content-Type", "application/json"}};
  request.body = Json({{"jsonrpc", "2.0"},
                       {"id", 9},
                       {"method", "tools/call"},
                       {"params",
                        {{"name", "get_checkpoint_semantic_diff"},
                         {"arguments", {{"directory", worktree.string()}, {"source_checkpoint_id", cp1}}}}}})
                     .dump();
  const auto reply = client.send(request);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body,
            R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"Source is already an ancestor of the current tip; nothing new to fold in."}]}})");
  server.reset();
  runtime->shutdown();
}

}  // namespace
}  // namespace vornelith::testing
