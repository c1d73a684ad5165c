// The workspace tools through the dispatcher over a real session: its project repository with a
// local bare origin (a git checkout), a timeline-managed directory under the data directory, the
// real database and the real syntax-aware diff.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "../workspace/workspace_fixture.hpp"
#include "common/codec.hpp"
#include "db/database.hpp"
#include "db/session_entities.hpp"
#include "environment/git_service.hpp"
#include "mcp/workspace_tools.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/summary.hpp"
#include "support/unwaited_pipe.hpp"
#include "tool_call.hpp"

namespace vornelith::testing {
namespace {

namespace stdfs = std::filesystem;
using mcp::Json;

std::string summary_of(const std::string& path, const std::string& old_text, const std::string& new_text) {
  return semantic_diff::format_semantic_summary(semantic_diff::compute_semantic_diff(path, old_text, new_text));
}

class WorkspaceToolsTest : public WorkspaceSessionTest {
 protected:
  void SetUp() override {
    WorkspaceSessionTest::SetUp();
    commit_file(project_repo, "a.txt", "alpha\n");
    commit_file(project_repo, "src/app.py", "def f():\n    return 1\n");
    git_ok(project_repo, {"push", "-q", "origin", "main"});
    git_ok(project_repo, {"fetch", "-q", "origin"});
    base_tip = git_ok(project_repo, {"rev-parse", "HEAD"});
    record_base_tip(base_tip);
    // The timeline-managed directory starts as a copy of the base.
    timeline = *app.data_dir / "workspaces" / session_id;
    write_file(timeline / "README.md", "hello\n");
    write_file(timeline / "a.txt", "alpha\n");
    write_file(timeline / "src/app.py", "def f():\n    return 1\n");
    outside = root / "outside-secret";
    write_file(outside, "SECRET KEY LINE 1\nSECRET KEY LINE 2\n");
  }

  mcp::JsonRpcResponse call(const std::string& tool, Json arguments) { return call_tool(app, tool, arguments); }
  std::string text(const std::string& tool, Json arguments) {
    auto r = call(tool, std::move(arguments));
    EXPECT_TRUE(r.result.has_value());
    return result_text(r);
  }
  bool is_error(const mcp::JsonRpcResponse& r) { return r.result && r.result->contains("isError"); }

  // main moves on in the project repository (and at its origin).
  void move_main(const std::string& file, const std::string& content) {
    commit_file(project_repo, file, content);
    git_ok(project_repo, {"push", "-q", "origin", "main"});
    git_ok(project_repo, {"fetch", "-q", "origin"});
  }
  void record_base_tip(const std::optional<std::string>& tip) {
    db::set_session_upstream_base_tip_oid(db, session_id, tip);
  }

  Json dir(const stdfs::path& p) { return {{"directory", p.string()}}; }

  stdfs::path timeline, outside;
  std::string base_tip;
};

TEST_F(WorkspaceToolsTest, StatusOfAGitCheckoutIsItsPrettyGitStatus) {
  // A linked worktree: its `.git` is a file.
  const auto linked = root / "linked";
  git_ok(project_repo, {"worktree", "add", "-q", linked.string(), "-b", "side"});
  ASSERT_TRUE(stdfs::is_regular_file(linked / ".git"));
  db.execute("UPDATE projects SET path = ?1 WHERE id = ?2", linked.string(), project_id);
  write_file(linked / "new.txt", "x\n");
  const std::string answer = text("workspace_status", dir(linked));
  const Json status = Json::parse(answer);
  EXPECT_EQ(answer, status.dump(2));
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"branch", "files", "ahead", "behind", "ahead_base", "behind_base",
                                            "has_remote", "repo_state"}));
  EXPECT_EQ(status["branch"], "side");
  EXPECT_EQ(status["files"][0]["path"], "new.txt");
  EXPECT_EQ(status["ahead_base"], 0);
}

TEST_F(WorkspaceToolsTest, StatusOfATimelineDirectoryListsOnlyWhatTheRecordHolds) {
  write_file(timeline / "deep/er/x.txt", "x");
  stdfs::create_directory_symlink(root, timeline / "link-to-dir");
  // 3 files at the top and in src, 1 below deep/er, the link to a directory as 1.
  const std::string count_line = "5 files in workspace";
  const std::string heading = "Workspace status for session " + session_id.substr(0, 8) + " (timeline-managed):";
  const std::string footer = "Use create_checkpoint to save changes.";

  manager->update_session_base_branch(session_id, std::nullopt);
  EXPECT_EQ(text("workspace_status", dir(timeline)), heading + "\n" + count_line + "\n" + footer);

  manager->update_session_title(session_id, "Fix login redirect");
  manager->update_session_branch(session_id, "fix/login-redirect");
  manager->update_session_base_branch(session_id, "main");
  manager->update_session_pr_and_record_if_changed(session_id, 42, std::nullopt, std::nullopt, "test");
  manager->update_session_issue(session_id, "ENG-7", "https://t/ENG-7", "Login loops", "linear");
  EXPECT_EQ(text("workspace_status", dir(timeline)),
            heading + "\nSession: Fix login redirect\nBranch: fix/login-redirect\nBase branch: main\n"
                      "Pull request: #42 (open) - use `pr_diff` to see what reviewers see, `pr_review_threads` for "
                      "open comments.\nIssue: ENG-7: Login loops\n" +
                count_line + "\n" + footer);

  manager->update_session_pr_and_record_if_changed(session_id, 42, std::string("https://f/pr/42"), std::string(""),
                                                   "test");
  EXPECT_NE(text("workspace_status", dir(timeline)).find("Pull request: #42 () (https://f/pr/42) - use"),
            std::string::npos);
}

TEST_F(WorkspaceToolsTest, DiffOfAGitCheckout) {
  EXPECT_EQ(text("workspace_diff", dir(project_repo)), "[]");
  write_file(project_repo / "a.txt", "alpha\nbeta\n");
  const std::string answer = text("workspace_diff", dir(project_repo));
  const Json diffs = Json::parse(answer);
  EXPECT_EQ(answer, diffs.dump(2));
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_EQ(diffs[0]["path"], "a.txt");
  EXPECT_EQ(diffs[0]["additions"], 1);
}

// The answer's last line "… N more files", and the text before it.
std::pair<std::string, size_t> split_more(const std::string& answer) {
  static const std::regex more("\n… ([0-9]+) more files$");
  std::smatch m;
  if (!std::regex_search(answer, m, more)) return {answer, 0};
  return {answer.substr(0, static_cast<size_t>(m.position(0))), std::stoul(m[1].str())};
}

TEST_F(WorkspaceToolsTest, AnswersOverManyChangedFilesAreBoundedAndCountTheRest) {
  // More files than an answer lists, in both kinds of directory, and in the git checkout one file
  // whose patch alone is larger than an answer.
  const size_t files = mcp::kAnswerFiles + 234;
  for (size_t i = 0; i < files; ++i) {
    const std::string name = "many/f" + std::to_string(i) + ".txt";
    write_file(project_repo / name, "x\n");
    write_file(timeline / name, "x\n");
  }
  std::string big;
  while (big.size() < 2 * mcp::kAnswerBytes) big += "a line of the large file\n";
  write_file(project_repo / "big.txt", big);
  write_file(project_repo / "many/zz-after.txt", "y\n");
  const size_t git_changed = files + 2;

  struct Case {
    std::string tool;
    stdfs::path directory;
    size_t changed;
  };
  for (const Case& c : {Case{"workspace_diff", project_repo, git_changed}, Case{"workspace_status", project_repo, git_changed},
                        Case{"workspace_diff", timeline, files}}) {
    SCOPED_TRACE(c.tool + " " + c.directory.string());
    const std::string answer = text(c.tool, dir(c.directory));
    EXPECT_LT(answer.size(), mcp::kAnswerBytes + 64 * 1024);
    auto [listing, more] = split_more(answer);
    ASSERT_GT(more, 0u) << answer.substr(answer.size() > 200 ? answer.size() - 200 : 0);
    size_t listed = 0;
    if (c.directory == timeline) {
      listed = static_cast<size_t>(std::count(listing.begin(), listing.end(), '\n')) + 1;
    } else {
      const Json parsed = Json::parse(listing);
      const Json& entries = c.tool == "workspace_status" ? parsed["files"] : parsed;
      listed = entries.size();
      if (c.tool == "workspace_diff") {
        // The large file's patch is cut, and says so; it is listed, not counted as left out.
        bool cut = false;
        for (const auto& e : entries)
          if (e["path"] == "big.txt") cut = e["diff"].get<std::string>().find("… cut at ") != std::string::npos;
        EXPECT_TRUE(cut) << listed;
      }
    }
    EXPECT_LE(listed, mcp::kAnswerFiles);
    EXPECT_EQ(listed + more, c.changed);
  }
  // The summaries too: a summary's lines are its own, so only the count of those left out is told.
  for (const auto& [directory, changed] : {std::pair{project_repo, git_changed}, std::pair{timeline, files}}) {
    SCOPED_TRACE("workspace_semantic_summary " + directory.string());
    const std::string answer = text("workspace_semantic_summary", dir(directory));
    EXPECT_LT(answer.size(), mcp::kAnswerBytes + 64 * 1024);
    const size_t more = split_more(answer).second;
    EXPECT_GE(more, changed - mcp::kAnswerFiles);
    EXPECT_LT(more, changed);
  }
}

TEST_F(WorkspaceToolsTest, DiffOfATimelineDirectoryAgainstItsComparisonBase) {
  EXPECT_EQ(text("workspace_diff", dir(timeline)), "No changes detected.");

  // One line per change, in byte order of the path, not grouped by kind.
  write_file(timeline / "README.md", "hello\nworld\n");
  stdfs::remove(timeline / "a.txt");
  write_file(timeline / "B.txt", "xy");
  const std::string answer = text("workspace_diff", dir(timeline));
  EXPECT_TRUE(std::regex_match(answer, std::regex("\\+ B\\.txt \\(2 bytes\\)\nM README\\.md \\([1-9][0-9]* bytes\\)\n- a\\.txt")))
      << answer;

  // A recorded base tip beats the moved branch; a non-hex one falls back to the branch.
  write_file(timeline / "README.md", "hello\n");
  write_file(timeline / "a.txt", "alpha\n");
  stdfs::remove(timeline / "B.txt");
  move_main("later.txt", "later\n");
  EXPECT_EQ(text("workspace_diff", dir(timeline)), "No changes detected.");
  record_base_tip(std::nullopt);
  EXPECT_EQ(text("workspace_diff", dir(timeline)), "- later.txt");
  record_base_tip(std::string("not-hex"));
  EXPECT_EQ(text("workspace_diff", dir(timeline)), "- later.txt");

  // A seed branch that exists nowhere.
  record_base_tip(std::nullopt);
  manager->update_session_base_branch(session_id, "no-such-branch");
  const auto r = call("workspace_diff", dir(timeline));
  EXPECT_TRUE(is_error(r));
  EXPECT_EQ(result_text(r).rfind("Failed to build overlay: ", 0), 0u) << result_text(r);
}

TEST_F(WorkspaceToolsTest, SummaryTextsWithAndWithoutChanges) {
  // Nothing changed: the same text whatever the filter, in both kinds of directory.
  for (const auto& d : {project_repo, timeline}) {
    EXPECT_EQ(text("workspace_semantic_summary", dir(d)), "No changes detected.");
    EXPECT_EQ(text("workspace_semantic_summary", {{"directory", d.string()}, {"path", "a.txt"}}),
              "No changes detected.");
  }
  const std::string edited = "def f():\n    return 2\n";
  write_file(project_repo / "src/app.py", edited);
  write_file(project_repo / "src/new.py", "x = 1\n");
  write_file(timeline / "src/app.py", edited);
  const std::string app_summary = summary_of("src/app.py", "def f():\n    return 1\n", edited);

  // A directory as `path`: git matches the files below it, the timeline only exact paths.
  EXPECT_EQ(text("workspace_semantic_summary", {{"directory", project_repo.string()}, {"path", "src"}}),
            app_summary + "\n" + summary_of("src/new.py", "", "x = 1\n"));
  EXPECT_EQ(text("workspace_semantic_summary", {{"directory", timeline.string()}, {"path", "src"}}),
            "No changes detected for the given path.");
  EXPECT_EQ(text("workspace_semantic_summary", {{"directory", timeline.string()}, {"path", "a.txt"}}),
            "No changes detected for the given path.");
  EXPECT_EQ(text("workspace_semantic_summary", {{"directory", timeline.string()}, {"path", 7}}), app_summary);
}

// A sparse file of 4 GiB beside a small change: each tool lists it, the diff and the summary by
// its size, unread. A directory nested past libgit2's limit: each tool's answer names it.
TEST_F(WorkspaceToolsTest, ASparseFileIsListedByItsSizeAndADirectoryNestedTooDeepIsNamed) {
  write_file(project_repo / "a.txt", "alpha\nbeta\n");
  {
    std::ofstream(project_repo / "disk.img");
    stdfs::resize_file(project_repo / "disk.img", uintmax_t{4} << 30);
  }
  const std::string size = std::to_string(uintmax_t{4} << 30);
  const Json status = Json::parse(text("workspace_status", dir(project_repo)));
  ASSERT_EQ(status["files"].size(), 2u) << status.dump();
  EXPECT_EQ(status["files"][1]["path"], "disk.img");
  const Json diffs = Json::parse(text("workspace_diff", dir(project_repo)));
  ASSERT_EQ(diffs.size(), 2u) << diffs.dump();
  EXPECT_EQ(diffs[0]["path"], "a.txt");
  EXPECT_EQ(diffs[1]["path"], "disk.img");
  EXPECT_NE(diffs[1]["diff"].get<std::string>().find("Binary files /dev/null and b/disk.img differ\nThe file is " + size +
                                                     " bytes"),
            std::string::npos)
      << diffs.dump();
  EXPECT_EQ(text("workspace_semantic_summary", dir(project_repo)),
            summary_of("a.txt", "alpha\n", "alpha\nbeta\n") + "\n=== disk.img ===\nThe file is " + size +
                " bytes, over the 8388608 bytes a summary reads: not summarised.\n");

  std::string deep = "deep";
  for (int i = 1; i < 120; ++i) deep += "/d";
  write_file(project_repo / deep / "leaf.txt", "leaf\n");
  const std::string named = "the directory " + deep.substr(0, 4 + 2 * 99) + " is nested deeper than 99 directories";
  for (const char* tool : {"workspace_status", "workspace_diff", "workspace_semantic_summary"}) {
    SCOPED_TRACE(tool);
    const auto answer = call(tool, dir(project_repo));
    EXPECT_TRUE(is_error(answer));
    EXPECT_NE(result_text(answer).find(named), std::string::npos) << result_text(answer);
  }
  stdfs::remove_all(project_repo / "deep");
  stdfs::remove(project_repo / "disk.img");
}

TEST_F(WorkspaceToolsTest, SummaryReadsALinkAsItsTextNeverItsTarget) {
  // Git: an untracked link; timeline: a tracked file replaced by a link.
  stdfs::create_symlink(outside, project_repo / "leak");
  EXPECT_EQ(text("workspace_semantic_summary", {{"directory", project_repo.string()}, {"path", "leak"}}),
            summary_of("leak", "", outside.string()));
  stdfs::remove(timeline / "a.txt");
  stdfs::create_symlink(outside, timeline / "a.txt");
  const std::string answer = text("workspace_semantic_summary", {{"directory", timeline.string()}, {"path", "a.txt"}});
  EXPECT_EQ(answer.find("SECRET"), std::string::npos) << answer;
  EXPECT_EQ(answer, summary_of("a.txt", "alpha\n", outside.string()));
}

TEST_F(WorkspaceToolsTest, SummaryComparesWithTheBaseTheDeltaWasCapturedAgainst) {
  // main changes the same file elsewhere after the session started from it.
  move_main("src/app.py", "import os\ndef f():\n    return 1\n");
  const std::string edited = "def f():\n    return 3\n";
  write_file(timeline / "src/app.py", edited);
  EXPECT_EQ(text("workspace_semantic_summary", dir(timeline)),
            summary_of("src/app.py", "def f():\n    return 1\n", edited));
}

TEST_F(WorkspaceToolsTest, ACheckoutWhoseGitLeadsElsewhereIsRefused) {
  const auto secret = root / "secret-repo";
  git_ok(root, {"init", "-q", "-b", "main", secret.string()});
  git_ok(secret, {"config", "user.name", "T"});
  git_ok(secret, {"config", "user.email", "t@example.com"});
  commit_file(secret, "key.txt", "SECRET KEY\n");
  auto expect_refused = [&](const std::string& why) {
    for (const char* tool : {"workspace_status", "workspace_diff", "workspace_semantic_summary"}) {
      const auto r = call(tool, dir(timeline));
      EXPECT_TRUE(is_error(r)) << why << " " << tool;
      EXPECT_EQ(result_text(r).rfind("Failed to open repository: ", 0), 0u) << result_text(r);
      EXPECT_EQ(result_text(r).find("key.txt"), std::string::npos);
    }
  };
  // A `.git` file naming another repository's objects.
  write_file(timeline / ".git", "gitdir: " + (secret / ".git").string() + "\n");
  expect_refused("gitdir");
  // A repository of its own whose working directory is elsewhere.
  stdfs::remove(timeline / ".git");
  git_ok(timeline, {"init", "-q"});
  git_ok(timeline, {"config", "core.worktree", secret.string()});
  expect_refused("core.worktree");
  // The checkout's own repository is read, and the session's store worktree, whose objects are
  // the store's.
  git_ok(timeline, {"config", "--unset", "core.worktree"});
  EXPECT_FALSE(is_error(call("workspace_status", dir(timeline))));
  EXPECT_FALSE(is_error(call("workspace_diff", dir(worktree))));
}

// The session worktree's index file (in the git directory its `.git` file names) is the agent's
// to replace: a link or a pipe there ends the checkout's tools with a failed result naming it,
// never followed nor waited on; without one, the answer is libgit2's for no index, as before.
TEST_F(WorkspaceToolsTest, AnIndexFileThatIsNoRegularFileIsRefusedNamingIt) {
  ASSERT_TRUE(stdfs::is_regular_file(worktree / ".git"));
  write_file(worktree / "new.txt", "x\n");
  const stdfs::path index = git_ok(worktree, {"rev-parse", "--absolute-git-dir"}) + "/index";
  ASSERT_TRUE(stdfs::is_regular_file(index));
  const std::string status_before = text("workspace_status", dir(worktree));
  const auto kept = index.parent_path() / "kept_index";
  stdfs::rename(index, kept);
  auto expect_refused = [&](const std::string& reason) {
    for (const char* tool : {"workspace_status", "workspace_diff", "workspace_semantic_summary"}) {
      const auto r = call(tool, dir(worktree));
      EXPECT_TRUE(is_error(r)) << tool;
      EXPECT_EQ(result_text(r), "Failed to open repository: Git error: Failed to open the index file " +
                                    index.string() + ": " + reason)
          << tool;
    }
  };
  stdfs::create_symlink(kept, index);
  expect_refused("it is reached through a symbolic link");
  stdfs::remove(index);
  {
    UnwaitedPipe pipe(index);
    expect_refused("it is a named pipe, not a regular file");
    EXPECT_FALSE(pipe.waited_on()) << "a tool waited on the pipe";
  }
  stdfs::remove(index);

  // No index file: the answers of libgit2 reading no index, as before.
  const auto plain = environment::GitService::open(worktree.string());
  const std::string missing_status = codec::encode(plain.status_with_base(std::nullopt)).dump(2);
  ASSERT_NE(missing_status.find("\"deleted\""), std::string::npos) << missing_status;
  EXPECT_EQ(text("workspace_status", dir(worktree)), missing_status);
  EXPECT_EQ(text("workspace_diff", dir(worktree)), codec::encode(plain.diff_with_context(std::nullopt, 3)).dump(2));

  stdfs::rename(kept, index);
  EXPECT_EQ(text("workspace_status", dir(worktree)), status_before);
}

TEST_F(WorkspaceToolsTest, AWorkerThatThrowsIsAFailedResult) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io,
      mcp::workspace_tools::run_worker(app, session_id, Json(3),
                                       []() -> mcp::workspace_tools::WorkerOutcome {
                                         throw std::runtime_error("the diff engine gave up");
                                       }),
      boost::asio::use_future);
  io.run();
  const auto r = done.get();
  EXPECT_EQ(mcp::to_json_text(r),
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"Worker failed: the diff engine gave up"}],"isError":true}})");
}

TEST_F(WorkspaceToolsTest, ArgumentsAndDirectoriesOfNoSession) {
  for (const char* tool : {"workspace_status", "workspace_diff", "workspace_semantic_summary"}) {
    const auto missing = call(tool, Json{{"directory", 1}});
    ASSERT_TRUE(missing.error.has_value()) << tool;
    EXPECT_EQ(missing.error->code, -32602);
    EXPECT_EQ(missing.error->message, "Missing directory argument");
    EXPECT_EQ(text(tool, dir(root / "elsewhere")), "No active session found for this directory.");
  }
}

}  // namespace
}  // namespace vornelith::testing
