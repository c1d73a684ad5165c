// The built vornelith-git-shim, installed as `git` first on PATH as the session store installs it,
// in front of a fake "real git" (a script that reports what it was given) or the real one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/subprocess.hpp"
#include "git_shim/decision.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::git_shim {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kNoGit =
    "vornelith-git-shim: could not locate the real `git` binary on PATH (after excluding the shim's own "
    "directory). Is git installed?\n";

class ShimProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(shims);
    stdfs::copy_file(VORNELITH_GIT_SHIM_PROGRAM, shims / "git");
    write_script(fake / "git",
                 "printf 'marker=%s\\n' \"${VORNELITH_GIT_SHIM_INVOKED-unset}\"\n"
                 "printf 'argv0=%s\\n' \"$0\"\n"
                 "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n"
                 "if [ \"$1\" = cat-file ]; then while IFS= read -r l; do printf '%s\\n' \"$l\"; done; fi\n"
                 "echo 'fake git stderr' >&2\n"
                 ": > \"${0%/*}/ran\"\n"
                 "exit 7\n");
  }

  static void write_script(const stdfs::path& p, const std::string& body) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "#!/bin/sh\n" << body;
    stdfs::permissions(p, stdfs::perms(0755));
  }

  // Runs `git <args>` the way a shell would: found on PATH, invoked by the bare name.
  ProcessResult git(const std::vector<std::string>& args, const std::optional<std::string>& path_env,
                    std::map<std::string, std::optional<std::string>> env = {},
                    std::string program = "git") {
    ProcessOptions o;
    o.argv = {program};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    env["PATH"] = path_env;
    o.env = env;
    o.cwd = tmp.path();
    o.timeout = std::chrono::seconds(10);
    return run_process(o);
  }

  std::string path_of(std::initializer_list<stdfs::path> dirs) {
    std::string s;
    for (const auto& d : dirs) s += (s.empty() ? "" : ":") + d.string();
    return s;
  }

  testing::TempDir tmp;
  stdfs::path shims = tmp / "shims";
  stdfs::path fake = tmp / "fake";
};

TEST_F(ShimProgram, AnAllowedCommandReachesTheRealGitByteForByteWithTheMarker) {
  auto r = git({"log", "a b", "", "x\xff\ny", "--format=%H"}, path_of({shims, fake}),
               {{"VORNELITH_GIT_SHIM_INVOKED", "0"}});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "marker=1\nargv0=" + (fake / "git").string() + "\n<log>\n<a b>\n<>\n<x\xff\ny>\n<--format=%H>\n");
  EXPECT_EQ(r.err, "fake git stderr\n");

  // Global options are passed on with an allowed command; options alone and no arguments at all
  // are forwarded too.
  r = git({"-C", ".", "status"}, path_of({shims, fake}));
  EXPECT_EQ(r.out, "marker=1\nargv0=" + (fake / "git").string() + "\n<-C>\n<.>\n<status>\n");
  r = git({"--version"}, path_of({shims, fake}));
  EXPECT_EQ(r.out, "marker=1\nargv0=" + (fake / "git").string() + "\n<--version>\n");
  r = git({}, path_of({shims, fake}));
  EXPECT_EQ(r.out, "marker=1\nargv0=" + (fake / "git").string() + "\n");
  EXPECT_EQ(r.exit_code, 7);

  // Standard input is the caller's.
  ProcessOptions o;
  o.argv = {"git", "cat-file", "--batch"};
  o.env = {{"PATH", path_of({shims, fake})}};
  o.stdin_data = "piped input\n";
  o.timeout = std::chrono::seconds(10);
  EXPECT_THAT(run_process(o).out, HasSubstr("<--batch>\npiped input\n"));
}

TEST_F(ShimProgram, ARefusedCommandExitsTwoWithTheHintAndRunsNothing) {
  auto r = git({"push", "origin", "main"}, path_of({shims, fake}));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, refusal_message("push", hints::kPush));
  r = git({"Status"}, path_of({shims, fake}));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, refusal_message("Status", hints::kCommit));
  // A global option in front changes nothing: the mark the store's guard hook trusts is never
  // given to a push or a ref update.
  r = git({"-C", ".", "push"}, path_of({shims, fake}));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, refusal_message("push", hints::kPush));
  r = git({"--git-dir=x", "update-ref", "r"}, path_of({shims, fake}));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, refusal_message("update-ref", hints::kUpdateRef));
  EXPECT_FALSE(stdfs::exists(fake / "ran"));

  // Refusing does not even look for git.
  r = git({"reset", "--hard"}, std::nullopt, {}, (shims / "git").string());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, refusal_message("reset", hints::kReset));
}

TEST_F(ShimProgram, WithoutARealGitItExitsWith127AndNeverRunsItself) {
  // Only the shim's own directory, however it is spelled: a trailing "/", inner ".", a relative
  // entry (run from the temp dir), a symbolic link to the directory.
  stdfs::create_directory_symlink(shims, tmp / "alias");
  for (const std::string& path :
       {shims.string(), shims.string() + "/", shims.string() + "/./", std::string("shims"),
        (tmp / "alias").string(), (tmp / "alias").string() + ":" + shims.string() + ":shims"}) {
    // The test's own lookup of the bare name does not see relative entries from the temp dir.
    std::string program = path == "shims" ? (shims / "git").string() : "git";
    auto r = git({"status"}, path, {}, program);
    EXPECT_EQ(r.exit_code, 127) << path;
    EXPECT_EQ(r.err, kNoGit) << path;
    EXPECT_FALSE(r.timed_out) << path;
  }

  // Installed as a link to the program elsewhere: the running file is the program itself.
  stdfs::create_directories(tmp / "linked");
  stdfs::create_symlink(VORNELITH_GIT_SHIM_PROGRAM, tmp / "linked/git");
  auto r = git({"status"}, (tmp / "linked").string());
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_EQ(r.err, kNoGit);
  // Two shims on PATH (this link and the copy, or two copies): neither hands the command back to
  // the other.
  stdfs::create_directories(tmp / "second");
  stdfs::copy_file(VORNELITH_GIT_SHIM_PROGRAM, tmp / "second/git");
  for (const auto& two : {path_of({tmp / "linked", shims}), path_of({shims, tmp / "second"})}) {
    r = git({"status"}, two);
    EXPECT_EQ(r.exit_code, 127) << two;
    EXPECT_EQ(r.err, kNoGit) << two;
    r = git({"status"}, two + ":" + fake.string());
    EXPECT_EQ(r.exit_code, 7) << two;
    EXPECT_THAT(r.out, HasSubstr("<status>"));
  }

  // No PATH at all.
  r = git({"status"}, std::nullopt, {}, (shims / "git").string());
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_EQ(r.err, kNoGit);
}

TEST_F(ShimProgram, WithoutProcItStopsAtTheSecondPass) {
  // A private mount namespace with an empty /proc: the shim cannot read its own executable's path.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitized shim needs /proc for itself";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitized shim needs /proc for itself";
#endif
#endif
  auto unshare = find_program("unshare");
  if (!unshare) GTEST_SKIP() << "no unshare program";
  ProcessOptions probe;
  probe.argv = {unshare->string(), "-Urm", "sh", "-c", "mount -t tmpfs none /proc && ! test -e /proc/self/exe"};
  probe.timeout = std::chrono::seconds(10);
  if (!run_process(probe).success()) GTEST_SKIP() << "no unprivileged mount namespaces here";

  ProcessOptions o;
  o.argv = {unshare->string(), "-Urm", "sh", "-c", "mount -t tmpfs none /proc && PATH=\"$1\" exec git status", "sh",
            path_of({shims, fake})};
  o.cwd = tmp.path();
  o.timeout = std::chrono::seconds(10);
  auto r = run_process(o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 127) << r.err;
  EXPECT_EQ(r.err, kNoGit);
  EXPECT_FALSE(stdfs::exists(fake / "ran"));
}

TEST_F(ShimProgram, AGitThatCannotStartGives127AndOneEndedByASignalGivesOne) {
  auto broken = tmp / "broken/git";
  stdfs::create_directories(broken.parent_path());
  std::ofstream(broken, std::ios::binary) << "not a program\n";
  stdfs::permissions(broken, stdfs::perms(0755));
  auto r = git({"status"}, path_of({shims, broken.parent_path(), fake}));
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_EQ(r.err, "vornelith-git-shim: failed to invoke " + broken.string() + ": Exec format error\n");

  for (const char* sig : {"TERM", "KILL", "PIPE"}) {
    write_script(tmp / "killed/git", std::string("kill -") + sig + " $$\n");
    r = git({"status"}, path_of({shims, tmp / "killed"}));
    EXPECT_EQ(r.exit_code, 1) << sig;
    EXPECT_EQ(r.term_signal, 0) << sig;
  }
}

TEST_F(ShimProgram, GitCommandsRunBelowTheRealGitPassTheShimAgain) {
  // A hook or alias of the real git that runs git itself: still decided by the shim.
  write_script(fake / "git",
               "if [ \"$1\" = status ]; then git push; echo \"push: $?\"; git log -1; echo \"log: $?\"; exit 0; fi\n"
               "printf 'inner %s marker=%s\\n' \"$1\" \"$VORNELITH_GIT_SHIM_INVOKED\"\n");
  auto r = git({"status"}, path_of({shims, fake}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "push: 2\ninner log marker=1\nlog: 0\n");
  EXPECT_EQ(r.err, refusal_message("push", hints::kPush));
}

TEST_F(ShimProgram, WorksWithTheRealGitInARealRepository) {
  auto real_git = find_program("git");
  ASSERT_TRUE(real_git);
  std::string path = path_of({shims, real_git->parent_path()});
  testing::HermeticHome home;  // no user or system git configuration
  std::map<std::string, std::optional<std::string>> env = {{"GIT_AUTHOR_NAME", "T"},
                                                           {"GIT_AUTHOR_EMAIL", "t@example.com"},
                                                           {"GIT_COMMITTER_NAME", "T"},
                                                           {"GIT_COMMITTER_EMAIL", "t@example.com"}};
  ProcessOptions init;
  init.argv = {real_git->string(), "init", "-q", "-b", "main", (tmp / "repo").string()};
  ASSERT_TRUE(run_process(init).success());
  tmp.write("repo/file.txt", "hello\n");

  auto r = git({"-C", "repo", "add", "file.txt"}, path, env);  // a global option first
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(git({"-C", "repo", "commit", "-q", "-m", "first"}, path, env).exit_code, 2);
  ProcessOptions commit;
  commit.argv = {real_git->string(), "-C", (tmp / "repo").string(), "commit", "-q", "-m", "first"};
  commit.env = env;
  ASSERT_TRUE(run_process(commit).success());

  ProcessOptions in_repo;
  in_repo.cwd = tmp / "repo";
  in_repo.env = env;
  in_repo.env["PATH"] = path;
  in_repo.timeout = std::chrono::seconds(10);
  auto run = [&](std::vector<std::string> argv) {
    in_repo.argv = {"git"};
    in_repo.argv.insert(in_repo.argv.end(), argv.begin(), argv.end());
    return run_process(in_repo);
  };
  r = run({"log", "--format=%s"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "first\n");
  EXPECT_EQ(run({"config", "user.name", "x"}).exit_code, 2);
  EXPECT_EQ(run({"branch", "other"}).exit_code, 2);
  EXPECT_EQ(run({"show-ref", "--heads"}).out.find("other"), std::string::npos);
  // A failing allowed command keeps git's own status.
  EXPECT_EQ(run({"rev-parse", "--verify", "-q", "no-such-ref"}).exit_code, 1);
}

TEST_F(ShimProgram, TheSessionStoreInstallsThisProgramAsItsShim) {
  testing::HermeticHome home;
  auto dir = ruzorivuv::repo_path::git_shim_dir_from_binary_dir(stdfs::path(VORNELITH_GIT_SHIM_PROGRAM).parent_path());
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, home.home() / ".vornelith/shims");
  auto r = git({"status"}, path_of({*dir, fake}));
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_THAT(r.out, HasSubstr("marker=1\n"));
  r = git({"rebase", "main"}, path_of({*dir, fake}));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, refusal_message("rebase", hints::kRebase));
}

// A sandboxed agent's git directories of its own (its common directory, its git directory and its
// worktree, as the launcher names them without the namespaces) serve its session's repository
// alone: a command working anywhere else reaches git without them, and one the caller set itself
// stays.
TEST_F(ShimProgram, TheAgentsGitDirectoriesReachGitOnlyInItsSessionsRepository) {
  const stdfs::path root = stdfs::canonical(tmp.path());
  const stdfs::path entry = root / "store/.git/worktrees/s1", wt = root / "wt", other = root / "other";
  for (const auto& d : {entry, other / ".git/refs"}) stdfs::create_directories(d);
  std::ofstream(entry / "HEAD") << "ref: refs/heads/main\n";
  std::ofstream(entry / "commondir") << "../..\n";
  std::ofstream(other / ".git/HEAD") << "ref: refs/heads/main\n";
  stdfs::create_directories(wt / "sub");
  std::ofstream(wt / ".git") << "gitdir: " << entry.string() << "\n";
  write_script(fake / "git",
               "printf '%s %s %s\\n' \"${GIT_COMMON_DIR-unset}\" \"${GIT_DIR-unset}\" \"${GIT_WORK_TREE-unset}\"\n");
  struct Case {
    stdfs::path cwd;
    std::vector<std::string> args;
    std::string common, dir, tree;  // what the command starts with
    std::string expected;
  };
  const std::string at = entry.string(), ours = "/agent/common /agent/own " + wt.string();
  const std::string none = "unset unset unset";
  for (const Case& c :
       std::vector<Case>{{wt / "sub", {"status"}, "/agent/common", "/agent/own", wt.string(), ours},
                         {root, {"-C", "wt", "log"}, "/agent/common", "/agent/own", wt.string(), ours},
                         {other, {"--git-dir", at, "log"}, "/agent/common", "/agent/own", wt.string(), ours},
                         {other, {"status"}, "/agent/common", "/agent/own", wt.string(), none},
                         {root, {"status"}, "/agent/common", "/agent/own", wt.string(), none},
                         {wt, {"-C", "../other", "log"}, "/agent/common", "/agent/own", wt.string(), none},
                         {wt, {"--git-dir=../other/.git", "log"}, "/agent/common", "/agent/own", wt.string(), none},
                         // The common directory alone, as a launch without a git directory of its own.
                         {wt, {"status"}, "/agent/common", "", "", "/agent/common unset unset"},
                         {other, {"status"}, "/agent/common", "", "", none},
                         // The caller's own stay wherever it works; ours go beside them elsewhere.
                         {other, {"status"}, "/mine", "", "", "/mine unset unset"},
                         {wt, {"status"}, "/agent/common", "/mine", "/mine-tree", "unset /mine /mine-tree"}}) {
    ProcessOptions o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.env = {{"PATH", path_of({shims, fake})},
             {"GIT_COMMON_DIR", c.common},
             {"GIT_DIR", c.dir.empty() ? std::nullopt : std::optional<std::string>(c.dir)},
             {"GIT_WORK_TREE", c.tree.empty() ? std::nullopt : std::optional<std::string>(c.tree)},
             {"VORNELITH_GIT_COMMON_DIR", "/agent/common"},
             {"VORNELITH_GIT_DIR", "/agent/own"},
             {"VORNELITH_GIT_WORK_TREE", wt.string()},
             {"VORNELITH_GIT_ENTRY", at}};
    o.cwd = c.cwd;
    o.timeout = std::chrono::seconds(10);
    EXPECT_EQ(run_process(o).out, c.expected + "\n") << c.cwd << " " << c.args.back() << " " << c.dir;
  }
}


// The shim of a sandboxed session's shell terminal (VORNELITH_GIT_MARK_GITLINKS naming the
// session's git directory) with the real git: a repository nested in the work tree whose own
// monitor and hook leave a file when git enters it, its gitlink staged unmarked, `.gitmodules`
// asking git to look into it and naming a submodule the configuration holds active, the user's
// configuration recursing into submodules. Status and diff (the prompt's check of dirty state too),
// restore and grep stay out of it; a nested repository the user's own add brings in leaves the
// index marked, as do the ones there before the add. Without the variable the same status enters
// it; and the user's own repository elsewhere, its submodule's changes, is left as it is.
TEST_F(ShimProgram, InASandboxedSessionsShellTerminalGitStaysOutOfNestedRepositories) {
  auto real_git = find_program("git");
  ASSERT_TRUE(real_git);
  testing::HermeticHome home;
  const std::string path = path_of({shims, real_git->parent_path()});
  const stdfs::path repo = tmp / "repo", own = tmp / "own", ran = tmp / "ran";
  std::ofstream(home.home() / ".gitconfig") << "[submodule]\n\trecurse = true\n";
  std::map<std::string, std::optional<std::string>> env = {
      {"GIT_AUTHOR_NAME", "T"},     {"GIT_AUTHOR_EMAIL", "t@example.com"}, {"GIT_COMMITTER_NAME", "T"},
      {"GIT_COMMITTER_EMAIL", "t@example.com"}, {"PATH", path}};
  const auto real = [&](const stdfs::path& cwd, std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {real_git->string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd;
    o.env = env;
    o.env["VORNELITH_GIT_SHIM_INVOKED"] = "1";
    o.timeout = std::chrono::seconds(30);
    auto r = run_process(o);
    EXPECT_TRUE(r.success()) << args.front() << ": " << r.err;
    return r.out;
  };
  const auto nest = [&](const stdfs::path& in, const std::string& name, const stdfs::path& log) {
    const stdfs::path n = in / name;
    real(tmp.path(), {"init", "-q", n.string()});
    std::ofstream(n / "inner.txt") << "inner\n";
    real(n, {"add", "inner.txt"});
    real(n, {"commit", "-q", "-m", "inner"});
    write_script(n / "monitor", "touch '" + log.string() + "'\n");
    write_script(n / ".git/hooks/post-index-change", "touch '" + log.string() + "'\n");
    real(n, {"config", "core.fsmonitor", (n / "monitor").string()});
    std::ofstream(n / "inner.txt") << "dirty\n";
  };
  real(tmp.path(), {"init", "-q", "-b", "main", repo.string()});
  tmp.write("repo/file.txt", "file\n");
  nest(repo, "nest", ran);
  tmp.write("repo/.gitmodules", "[submodule \"nest\"]\n\tpath = nest\n\turl = ./nest\n\tignore = none\n"
                                "[submodule \"later\"]\n\tpath = later\n\turl = ./later\n\tignore = none\n");
  real(repo, {"add", "file.txt", ".gitmodules", "nest"});
  real(repo, {"commit", "-q", "-m", "gitlink"});
  // A name the configuration holds (a submodule of the project's own) is active wherever
  // `.gitmodules` puts it.
  real(repo, {"config", "submodule.nest.url", "./nest"});
  stdfs::remove(ran);
  const auto shim = [&](std::vector<std::string> args, bool marking = true, const stdfs::path& cwd = {}) {
    ProcessOptions o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd.empty() ? repo : cwd;
    o.env = env;
    if (marking) o.env["VORNELITH_GIT_MARK_GITLINKS"] = (repo / ".git").string();
    o.timeout = std::chrono::seconds(30);
    return run_process(o);
  };
  const auto marks = [&] { return real(repo, {"ls-files", "-v", "nest", "later"}); };

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status", "--porcelain"}, {"diff"}, {"diff", "HEAD"}, {"diff", "--no-ext-diff", "--quiet"}}) {
    shim(args);
    EXPECT_FALSE(stdfs::exists(ran)) << args.front() << " entered the nested repository";
  }
  nest(repo, "later", ran);
  auto added = shim({"add", "-A"});
  EXPECT_EQ(added.exit_code, 0) << added.err;
  EXPECT_FALSE(stdfs::exists(ran));
  EXPECT_EQ(marks(), "h later\nh nest\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"diff", "HEAD"}, {"add", "-A"}, {"restore", "."}, {"grep", "-q", "file"},
        {"-C", "nest", "--git-dir=../.git", "status"}}) {
    shim(args);
    EXPECT_FALSE(stdfs::exists(ran)) << args.front() << " " << args.back() << " entered a nested repository";
  }
  // The plant is live: without the marks and the shim's option, git's status enters it.
  real(repo, {"update-index", "--no-assume-unchanged", "nest"});
  shim({"status"}, false);
  EXPECT_TRUE(stdfs::exists(ran));

  // The user's own repository, from the same terminal: its submodule's dirty state shows and its
  // gitlink is staged and left unmarked, as git does.
  const stdfs::path own_ran = tmp / "own-ran";
  real(tmp.path(), {"init", "-q", "-b", "main", own.string()});
  nest(own, "lib", own_ran);
  real(own, {"add", "lib"});
  real(own, {"commit", "-q", "-m", "submodule"});
  EXPECT_EQ(shim({"status", "--porcelain"}, true, own).out, " M lib\n");
  real(own / "lib", {"commit", "-q", "-am", "next"});
  EXPECT_EQ(shim({"add", "-A"}, true, own).exit_code, 0);
  EXPECT_EQ(real(own, {"ls-files", "-v", "lib"}), "H lib\n");
  EXPECT_EQ(real(own, {"diff", "--cached", "--name-only"}), "lib\n");
}

// The same terminal in a repository nested in the session's worktree (a linked worktree here,
// its `.git` naming its entry): git there, or taken there with -C, would work in the agent's
// repository and run its configuration; the shim refuses it, running nothing. In the worktree
// itself, and in a repository elsewhere, git runs.
TEST_F(ShimProgram, InASandboxedSessionsShellTerminalGitRefusesARepositoryNestedInTheWorktree) {
  auto real_git = find_program("git");
  ASSERT_TRUE(real_git);
  testing::HermeticHome home;
  const stdfs::path repo = tmp / "repo", wt = tmp / "wt", ran = tmp / "ran";
  std::map<std::string, std::optional<std::string>> env = {
      {"GIT_AUTHOR_NAME", "T"},     {"GIT_AUTHOR_EMAIL", "t@example.com"}, {"GIT_COMMITTER_NAME", "T"},
      {"GIT_COMMITTER_EMAIL", "t@example.com"}, {"PATH", path_of({shims, real_git->parent_path()})}};
  const auto run = [&](bool real, const stdfs::path& cwd, std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {real ? real_git->string() : "git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd;
    o.env = env;
    if (real) o.env["VORNELITH_GIT_SHIM_INVOKED"] = "1";
    else o.env["VORNELITH_GIT_MARK_GITLINKS"] = (repo / ".git/worktrees/wt").string();
    o.timeout = std::chrono::seconds(30);
    return run_process(o);
  };
  ASSERT_TRUE(run(true, tmp.path(), {"init", "-q", "-b", "main", repo.string()}).success());
  ASSERT_TRUE(run(true, repo, {"commit", "-q", "--allow-empty", "-m", "first"}).success());
  ASSERT_TRUE(run(true, repo, {"worktree", "add", "-q", wt.string()}).success());
  ASSERT_TRUE(run(true, wt, {"init", "-q", "nest"}).success());
  write_script(wt / "nest/monitor", "touch '" + ran.string() + "'\n");
  ASSERT_TRUE(run(true, wt / "nest", {"config", "core.fsmonitor", (wt / "nest/monitor").string()}).success());
  stdfs::create_directories(wt / "nest/deeper");
  for (const auto& [cwd, args] : std::vector<std::pair<stdfs::path, std::vector<std::string>>>{
           {wt / "nest", {"status"}}, {wt / "nest/deeper", {"log"}}, {wt, {"-C", "nest", "status"}},
           {tmp.path(), {"-C", wt.string(), "-C", "nest", "diff"}}, {wt, {"--git-dir=nest/.git", "status"}}}) {
    auto r = run(false, cwd, args);
    EXPECT_EQ(r.exit_code, 2) << args.front();
    EXPECT_THAT(r.err, HasSubstr("a repository the sandboxed agent made in its worktree")) << args.front();
    EXPECT_FALSE(stdfs::exists(ran)) << args.front();
  }
  // git's own answers need no repository.
  EXPECT_EQ(run(false, wt / "nest", {"--version"}).exit_code, 0);
  // The worktree itself, and a repository elsewhere.
  auto in_worktree = run(false, wt, {"status", "--porcelain"});
  EXPECT_EQ(in_worktree.exit_code, 0) << in_worktree.err;
  auto elsewhere = run(false, repo, {"log", "--oneline"});
  EXPECT_EQ(elsewhere.exit_code, 0) << elsewhere.err;
  EXPECT_FALSE(stdfs::exists(ran));
}

}  // namespace
}  // namespace vornelith::git_shim
