// repo_git: the argument checks (hostile arguments among them) before anything runs, and real git
// runs in the project's repository: output cut, standard error, failures, time-out and input.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <fmt/format.h>

#include "mcp/repo_git_tool.hpp"
#include "tool_fixture.hpp"

namespace vornelith::testing {
namespace {

using mcp::repo_git_tool::validate_repo_git_args;
namespace stdfs = std::filesystem;

constexpr const char* kAllowed =
    "log, show, diff, blame, ls-tree, ls-files, cat-file, rev-parse, rev-list, shortlog, describe, name-rev, "
    "merge-base, grep, show-ref, for-each-ref, reflog, count-objects, check-ref-format, annotate";

TEST(RepoGitArgs, OnlyReadOnlyCommandsPass) {
  struct Case {
    std::vector<std::string> args;
    std::string refusal;  // empty: allowed
  };
  auto flag = [](const std::string& f) { return "flag `" + f + "` is not permitted"; };
  const std::vector<Case> cases = {
      {{"status"}, std::string("subcommand `status` is not in the read-only allowlist. Allowed: ") + kAllowed},
      {{"Log"}, std::string("subcommand `Log` is not in the read-only allowlist. Allowed: ") + kAllowed},
      {{"log", "-20"}, ""},
      {{"reflog"}, ""},
      {{"reflog", "show"}, ""},
      {{"reflog", "--all"}, ""},
      {{"reflog", "expire"}, "reflog subcommand `expire` is not permitted (only `show` is allowed)"},
      {{"reflog", "HEAD"}, "reflog subcommand `HEAD` is not permitted (only `show` is allowed)"},
      {{"reflog", ""}, "reflog subcommand `` is not permitted (only `show` is allowed)"},
      {{"log", "-c"}, flag("-c")},
      {{"log", "-C"}, flag("-C")},
      {{"log", "-cc"}, ""},
      {{"log", "-"}, ""},
      {{"log", "--output"}, flag("--output")},
      {{"log", "--output=f"}, flag("--output=f")},
      {{"log", "--output-indicator-new=x"}, ""},
      {{"log", "--outp=f"}, flag("--outp=f")},  // git's abbreviation of --output
      {{"log", "--o"}, flag("--o")},
      {{"grep", "--open-files-in=touch x", "foo"}, flag("--open-files-in=touch x")},
      {{"grep", "--open-files-in-pager", "foo"}, flag("--open-files-in-pager")},
      {{"grep", "-Oless", "foo"}, flag("-Oless")},
      {{"show", "--exec=x"}, flag("--exec=x")},
      {{"show", "--exe=x"}, flag("--exe=x")},
      {{"show", "--exec-path"}, flag("--exec-path")},
      {{"log", "--git-dir=/elsewhere"}, flag("--git-dir=/elsewhere")},
      {{"log", "--git-d=/elsewhere"}, flag("--git-d=/elsewhere")},
      {{"log", "--work-tree=/w"}, flag("--work-tree=/w")},
      {{"log", "--namespace=n"}, flag("--namespace=n")},
      {{"log", "--super-prefix=p"}, flag("--super-prefix=p")},
      {{"log", "--upload-pack=p"}, flag("--upload-pack=p")},
      {{"log", "--receive-pack=p"}, flag("--receive-pack=p")},
      {{"log", "--config-env=a=B"}, flag("--config-env=a=B")},
      {{"log", "--", "-O"}, flag("-O")},
      {{"log", "--"}, ""},
      {{"log", "--name-only", "--exclude=x"}, ""},
      {{"diff", "--no-index", "/etc/passwd", "x"}, flag("--no-index")},
      {{"grep", "--no-inde", "x"}, flag("--no-inde")},
      {{"diff", "--no-indent-heuristic"}, ""},
      {{"blame", "--contents", "/etc/passwd", "README.md"}, flag("--contents")},
      {{"blame", "--cont=/etc/passwd", "README.md"}, flag("--cont=/etc/passwd")},
      {{"blame", "--ignore-revs-file=/etc/passwd", "README.md"}, flag("--ignore-revs-file=/etc/passwd")},
      {{"blame", "--ignore-rev", "HEAD", "README.md"}, ""},
      {{"blame", "-S", "/etc/passwd", "README.md"}, flag("-S")},
      {{"blame", "-wS/etc/passwd", "README.md"}, flag("-wS/etc/passwd")},
      {{"annotate", "-S", "/etc/passwd", "README.md"}, flag("-S")},
      {{"blame", "-L", "1,5", "README.md"}, ""},
      {{"blame", "-L/Start/,+2", "README.md"}, ""},
      {{"log", "-S", "foo"}, ""},
      {{"log", "-Sfoo"}, ""},
      {{"log", "--contents"}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_repo_git_args(c.args).value_or(""), c.refusal) << fmt::format("{}", fmt::join(c.args, " "));
}

class RepoGit : public ToolsTest {
 protected:
  std::string run(const std::vector<std::string>& git_args, const stdfs::path& dir) {
    mcp::Json a = mcp::Json::object();
    a["directory"] = dir.string();
    a["args"] = git_args;
    return answer("repo_git", a.dump());
  }
  std::string run(const std::vector<std::string>& git_args) { return run(git_args, worktree); }
  // A `git` of the test's own first on PATH.
  void fake_git(const std::string& script) {
    auto bin = root / "fake-bin";
    stdfs::create_directories(bin);
    std::ofstream(bin / "git") << "#!/bin/sh\n" << script;
    stdfs::permissions(bin / "git", stdfs::perms::owner_all);
    env.set("PATH", bin.string() + ":" + std::string(getenv("PATH")));
  }
  ScopedEnv env;
};

TEST_F(RepoGit, ArgumentsAreCheckedBeforeAnything) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"args":["log"]})", "error -32602 Missing directory argument"},
      {R"({"directory":"/nowhere"})", "error -32602 Missing `args` argument"},
      {R"({"directory":"/nowhere","args":null})", "error -32602 `args` must be an array of strings"},
      {R"({"directory":"/nowhere","args":"log"})", "error -32602 `args` must be an array of strings"},
      {R"({"directory":"/nowhere","args":["log",5]})", "error -32602 All elements of `args` must be strings"},
      {R"({"directory":"/nowhere","args":[]})",
       R"(error -32602 `args` must include at least the git subcommand (e.g. ["log", "-20"]))"},
      {R"({"directory":"/nowhere","args":["push"]})",
       std::string("failed Refused: subcommand `push` is not in the read-only allowlist. Allowed: ") + kAllowed +
           ".\nrepo_git only runs read-only inspection commands against the project's bare repo. To merge or push, "
           "use `prepare_merge` / `push` / `prepare_pull_request`."},
  };
  for (const auto& [arguments, expected] : cases) EXPECT_EQ(answer("repo_git", arguments), expected) << arguments;
  // Nothing runs for a refused command, in a session's directory or not.
  const auto marker = root / "ran";
  for (const auto& dir : {worktree, stdfs::path("/nowhere")}) {
    EXPECT_TRUE(run({"grep", "--open-files-in=touch " + marker.string(), "hello"}, dir).starts_with("failed Refused: flag"));
    EXPECT_TRUE(run({"diff", "--no-index", "/etc/hostname", "README.md"}, dir).starts_with("failed Refused: flag"));
  }
  EXPECT_FALSE(stdfs::exists(marker));
  EXPECT_EQ(run({"log"}, "/nowhere"), "No active session found for this directory.");
}

TEST_F(RepoGit, RunsInTheProjectRepository) {
  commit_file(project_repo, "notes.txt", "foo bar\n");
  EXPECT_EQ(run({"log", "-S", "foo", "--format=%s"}), "change notes.txt\n");
  EXPECT_EQ(run({"rev-parse", "--show-toplevel"}), project_repo.string() + "\n");
  // A failure without any output is still a failure.
  EXPECT_EQ(run({"rev-parse", "--verify", "-q", "refs/heads/none"}), "failed ");
  EXPECT_EQ(run({"log", "--bogus-option"}).substr(0, 22), "failed --- stderr ---\n");
  // Standard input is /dev/null: a batch reader ends at once even while ours stays open.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(0);
  dup2(fds[0], 0);
  std::string batch = run({"cat-file", "--batch"});
  dup2(saved, 0);
  close(saved);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(batch, "");
}

TEST_F(RepoGit, OutputIsCutAtTheLimit) {
  const size_t limit = mcp::repo_git_tool::kOutputLimit;
  commit_file(project_repo, "exact.txt", std::string(limit, 'a'));
  commit_file(project_repo, "over.txt", std::string(limit + 1, 'b'));
  commit_file(project_repo, "split.txt", std::string(limit - 1, 'c') + "é" + "tail");
  const std::string marker = "\n\n[output truncated at 262144 bytes — narrow with -n, --max-count, or a pathspec]";
  EXPECT_EQ(run({"show", "HEAD~2:exact.txt"}), std::string(limit, 'a'));
  EXPECT_EQ(run({"show", "HEAD~1:over.txt"}), std::string(limit, 'b') + marker);
  // A character the limit falls inside is left out whole.
  EXPECT_EQ(run({"show", "HEAD:split.txt"}), std::string(limit - 1, 'c') + marker);
}

TEST_F(RepoGit, StandardErrorFollowsWithoutMakingAFailure) {
  fake_git("echo out\nprintf 'warning: careful \\n\\n' >&2\n");
  EXPECT_EQ(run({"log"}), "out\n\n\n--- stderr ---\nwarning: careful");
  fake_git("printf '  \\n\\t' >&2\n");
  EXPECT_EQ(run({"log"}), "");
  fake_git("printf 'only errors' >&2\nexit 3\n");
  EXPECT_EQ(run({"log"}), "failed --- stderr ---\nonly errors");
  env.set("PATH", (root / "empty-bin").string());
  EXPECT_EQ(run({"log"}), "failed Failed to run git: No such file or directory");
}

TEST_F(RepoGit, AHangingGitIsKilledAtTheTimeLimit) {
  const auto pid_file = root / "git.pid";
  fake_git("echo $$ > " + pid_file.string() + "\nexec sleep 600\n");
  // Thirty seconds pass once the child has shown itself.
  mcp::tool_services(app)->repo_git_clock = [pid_file] {
    auto now = std::chrono::steady_clock::now();
    std::error_code ec;
    return stdfs::exists(pid_file, ec) && stdfs::file_size(pid_file, ec) > 0 ? now + std::chrono::seconds(31) : now;
  };
  EXPECT_EQ(run({"log"}),
            "failed git command timed out after 30s. Narrow the query with -n / --max-count / a pathspec.");
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, 0), -1);  // killed and reaped: nothing of it is left
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace vornelith::testing
