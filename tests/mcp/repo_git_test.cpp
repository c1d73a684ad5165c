// repo_git: the argument checks (hostile arguments among them) before anything runs, and real git
// runs in the project's repository: output cut, standard error, failures, time-out and input.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <fmt/format.h>

#include "mcp/repo_git_tool.hpp"
#include "support/temp_dir.hpp"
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
      // Clusters are read letter by letter up to the first letter that takes a value.
      {{"grep", "-iOtouch x", "hello"}, flag("-iOtouch x")},
      {{"grep", "-nwO", "hello"}, flag("-nwO")},
      {{"grep", "-ieOops"}, ""},
      {{"grep", "-A3O", "hello"}, ""},
      {{"grep", "-3O", "hello"}, flag("-3O")},  // a number is no value letter: -O follows
      {{"log", "-pO/etc/hostname"}, flag("-pO/etc/hostname")},
      {{"log", "-SOops"}, ""},
      {{"blame", "-LS", "README.md"}, ""},
      // Diff drivers' commands, text conversions and filters come from attributes the agent commits.
      {{"show", "--ext-diff"}, flag("--ext-diff")},
      {{"diff", "--ext"}, flag("--ext")},
      {{"diff", "--no-ext-diff"}, ""},
      {{"cat-file", "--textconv", "HEAD:README.md"}, flag("--textconv")},
      {{"log", "--textc"}, flag("--textc")},
      {{"diff", "--text"}, ""},
      {{"grep", "--textconv", "x"}, flag("--textconv")},
      {{"cat-file", "--filters", "HEAD:README.md"}, flag("--filters")},
      {{"cat-file", "--filt", "HEAD:README.md"}, flag("--filt")},
      {{"rev-parse", "--resolve-git-dir", "/elsewhere/.git"}, flag("--resolve-git-dir")},
      // git would read "--output" and the next element as its file.
      {{"log", std::string("--output\0x", 10), "f"}, "argument 2 holds a NUL character"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_repo_git_args(c.args).value_or(""), c.refusal) << fmt::format("{}", fmt::join(c.args, " "));
}

// The elements git reads as paths, diff's pair of files among them, must lie inside the checkout,
// as written and with links followed.
TEST(RepoGitArgs, PathsStayInsideTheCheckout) {
  TempDir temp;
  const auto checkout = temp.path() / "proj";
  stdfs::create_directories(checkout / "src");
  stdfs::create_directory_symlink("/etc", checkout / "etc-link");
  // A link to a directory outside: "deep-link/.." is that directory's parent, not the checkout.
  stdfs::create_directories(temp.path() / "outside" / "deep");
  stdfs::create_directory_symlink(temp.path() / "outside" / "deep", checkout / "deep-link");
  std::ofstream(checkout / "README.md") << "x\n";
  const std::string outside = (temp.path() / "secret").string();
  auto out = [](const std::string& p) { return "path `" + p + "` is outside the project's checkout"; };
  struct Case {
    std::vector<std::string> args;
    std::string refusal;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {{"diff", outside, "/dev/null"}, out(outside)},
      {{"diff", "README.md", "/dev/null"}, out("/dev/null")},
      {{"diff", "--stat", "README.md", outside}, out(outside)},
      {{"diff", "-U5", "../secret", "README.md"}, out("../secret")},
      {{"diff", "--src-prefix", outside, "README.md"}, out(outside)},  // diff's own reading takes it for a file
      {{"diff", "--", "README.md", outside}, out(outside)},
      {{"diff", "etc-link/hostname", "README.md"}, out("etc-link/hostname")},
      {{"grep", "-f", "deep-link/../secret", "-e", "x"}, out("deep-link/../secret")},
      {{"ls-files", "--exclude-from=deep-link/../../secret"}, out("deep-link/../../secret")},
      {{"diff", (checkout / "src" / ".." / ".." / "secret").string(), "README.md"},
       out((checkout / "src" / ".." / ".." / "secret").string())},
      {{"diff", "HEAD~1", "HEAD", "--", "README.md", "src"}, ""},
      {{"diff", (checkout / "README.md").string(), "src/../README.md"}, ""},
      {{"log", "--", "../secret"}, out("../secret")},
      {{"log", "HEAD", "/etc"}, out("/etc")},
      {{"log", "--author", "/etc/hostname", "--grep=/etc", "-n", "/5", "--", "src"}, ""},
      {{"log", "-S", "/usr/bin", "HEAD~1..HEAD"}, ""},
      {{"show", "HEAD:../README.md"}, ""},  // a path inside the commit's tree, not the file system
      {{"grep", "/usr/bin"}, ""},           // the pattern
      {{"grep", "-e", "/usr/bin", "--", "src"}, ""},
      {{"grep", "-ie/usr", "HEAD"}, ""},
      {{"grep", "foo", "/usr"}, out("/usr")},
      {{"grep", "-f", outside}, out(outside)},
      {{"grep", "-if" + outside}, out(outside)},
      {{"grep", "--file=" + outside}, out(outside)},
      {{"grep", "--file", outside, "x"}, out(outside)},
      {{"grep", "-e", "x", "-f", "../secret"}, out("../secret")},
      {{"ls-files", "-X", "../secret"}, out("../secret")},
      {{"ls-files", "--exclude-from=" + outside}, out(outside)},
      // Abbreviations of the path-taking options, glued or with the next element, as git reads them.
      {{"ls-files", "-i", "-o", "--exclude-f=" + outside}, out(outside)},
      {{"ls-files", "-i", "-o", "--exclude-fr", "../secret"}, out("../secret")},
      {{"ls-files", "--exclude-per-directory=../secret"}, out("../secret")},
      {{"ls-files", "--exclude-per", "../secret"}, out("../secret")},
      {{"ls-files", "--exclude-p=" + outside}, out(outside)},
      {{"ls-files", "--exclude=*.o", "--exclude-per-directory=.gitignore"}, ""},
      {{"grep", "--fil=" + outside, "x"}, out(outside)},
      {{"grep", "--fi", outside}, out(outside)},
      {{"rev-parse", "--pref=../", "HEAD"}, out("../")},
      {{"log", "--orderf=" + outside}, out(outside)},
      {{"diff", "--orderfile", "../secret", "HEAD"}, out("../secret")},
      {{"ls-files", "-x", "/*.o"}, ""},
      {{"rev-parse", "--prefix", "../", "--", "x"}, out("../")},
      {{"blame", "-L", "/start/,+2", "README.md"}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mcp::repo_git_tool::validate_repo_git_paths(c.args, checkout).value_or(""), c.refusal)
        << fmt::format("{}", fmt::join(c.args, " "));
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

// What git would read outside, run or write is refused before git starts, and what the checkout's
// configuration and attributes name does not run in what is accepted.
TEST_F(RepoGit, NothingRunsAndNothingOutsideIsRead) {
  const auto secret = root / "secret.key";
  std::ofstream(secret) << "TOP-SECRET\n";
  const auto marker = root / "ran";
  const std::string touch = "touch " + marker.string();
  commit_file(project_repo, ".gitattributes", "* diff=planted\n");
  commit_file(project_repo, "README.md", "one\n");
  git_ok(project_repo, {"config", "diff.planted.command", touch});
  git_ok(project_repo, {"config", "diff.planted.textconv", "sh -c '" + touch + "; cat \"$0\"'"});
  git_ok(project_repo, {"config", "core.fsmonitor", touch});
  git_ok(project_repo, {"config", "core.pager", touch});
  const std::vector<std::vector<std::string>> refused = {
      {"grep", "-iO" + touch, "one"},
      {"grep", "--open-files-in=" + touch, "one"},
      {"grep", "--open-files-in-pager=" + touch, "one"},
      {"diff", secret.string(), "/dev/null"},
      {"diff", "/dev/null", secret.string()},
      {"diff", "--stat", secret.string(), "README.md"},
      {"diff", "-R", "README.md", "../secret.key"},
      {"diff", "--no-index", secret.string(), "README.md"},
      {"log", "--output=" + marker.string()},
      {"log", "--exec-path=" + root.string()},
      {"show", "--ext-diff", "HEAD"},
      {"cat-file", "--textconv", "HEAD:README.md"},
      {"grep", "one", secret.string()},
  };
  for (const auto& args : refused) {
    const std::string a = run(args);
    EXPECT_TRUE(a.starts_with("failed Refused: ")) << fmt::format("{}", fmt::join(args, " ")) << ": " << a;
    EXPECT_EQ(a.find("TOP-SECRET"), std::string::npos) << a;
  }
  EXPECT_FALSE(stdfs::exists(marker));
  // A git that would show it ran: none of them started it.
  const std::string path = getenv("PATH");
  fake_git(touch + "\n");
  for (const auto& args : refused) run(args);
  EXPECT_FALSE(stdfs::exists(marker));
  env.set("PATH", path);
  // The accepted ones run no diff driver's command, text conversion, monitor or pager.
  std::ofstream(project_repo / "README.md") << "two\n";
  EXPECT_NE(run({"diff"}).find("+two"), std::string::npos);
  EXPECT_NE(run({"log", "-p", "-1"}).find("+one"), std::string::npos);
  EXPECT_NE(run({"show", "HEAD"}).find("+one"), std::string::npos);
  EXPECT_NE(run({"blame", "README.md"}).find("two"), std::string::npos);
  EXPECT_NE(run({"reflog", "-p", "-1"}).find("+one"), std::string::npos);
  EXPECT_EQ(run({"grep", "-n", "one", "HEAD"}), "HEAD:README.md:1:one\n");
  EXPECT_FALSE(stdfs::exists(marker));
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

// A git that writes without end (a grep of a huge file the agent made) costs the program the
// answer's limit, not what git wrote: the peak of this process's memory stays where it was.
TEST_F(RepoGit, WhatGitWritesPastTheLimitIsNotHeld) {
  fake_git("yes out | head -c 400000000\nyes err | head -c 400000000 >&2\n");
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const std::string answer = run({"log"});
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_NE(answer.find("[output truncated at 262144 bytes"), std::string::npos);
  EXPECT_LT(answer.size(), 2 * mcp::repo_git_tool::kOutputLimit + 1024);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 100 * 1024) << "KiB";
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

// A git given up on at the time limit while it holds the checkout's index.lock (a diff refreshing
// the index, the user's own clean filter slow on its second pass) is told to end first: it takes
// its lock with it, and the user's next commit goes through.
TEST_F(RepoGit, AGitGivenUpOnLeavesNoLockInTheCheckout) {
  commit_file(project_repo, "big.bin", "the user's large file\n");
  commit_file(project_repo, ".gitattributes", "big.bin filter=slow\n");
  const auto first = root / "first-pass", reached = root / "second-pass";
  git_ok(project_repo, {"config", "filter.slow.clean",
                        "sh -c 'if [ -e " + first.string() + " ]; then touch " + reached.string() +
                            "; while :; do sleep 0.05; done; fi; touch " + first.string() + "; cat'"});
  // Its time-stamp changed, its content not: the diff finds it clean through the filter, then
  // refreshes the index under its lock, through the filter again.
  const auto file = project_repo / "big.bin";
  stdfs::last_write_time(file, stdfs::last_write_time(file) + std::chrono::seconds(5));
  mcp::tool_services(app)->repo_git_clock = [reached] {
    auto now = std::chrono::steady_clock::now();
    std::error_code ec;
    return stdfs::exists(reached, ec) ? now + std::chrono::seconds(31) : now;
  };
  EXPECT_EQ(run({"diff"}),
            "failed git command timed out after 30s. Narrow the query with -n / --max-count / a pathspec.");
  ASSERT_TRUE(stdfs::exists(reached)) << "the diff never refreshed the index";
  EXPECT_FALSE(stdfs::exists(project_repo / ".git" / "index.lock")) << "git's lock was left in the checkout";
  git_ok(project_repo, {"config", "--unset", "filter.slow.clean"});
  std::ofstream(project_repo / "notes.txt") << "the user's next change\n";
  git_ok(project_repo, {"add", "notes.txt"});
}

}  // namespace
}  // namespace vornelith::testing
