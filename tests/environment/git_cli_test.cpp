// The git program driver: failure texts, time-out, environment, the fetch command line and
// repository maintenance. Slow or failing gits are shell scripts written by the tests.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/store_refs.hpp"
#include "environment/git_cli.hpp"
#include "environment/git_door.hpp"
#include "environment/git_service.hpp"
#include "environment/store_objects.hpp"
#include "git_write_fixture.hpp"
#include "support/log_capture.hpp"

namespace vornelith::environment {
namespace {

using testing::git;
using testing::read_text;
using testing::write_script;
using ::testing::HasSubstr;
using ::testing::Not;

class GitCliTest : public testing::GitWriteTest {
 protected:
  git_cli::Options fake(const std::string& body) {
    git_cli::Options o;
    o.program = write_script(path("fake-git"), body);
    return o;
  }
  // A bare repository whose pack count asks for maintenance (its packs empty files).
  std::filesystem::path wanting_maintenance(const std::string& name) {
    auto repo = path(name);
    testing::init_repo(repo, true);
    for (int i = 0; i < 11; ++i) testing::write_text(repo / "objects/pack" / ("p" + std::to_string(i) + ".pack"), "");
    // A loose tag: the pass's pack-refs has it to pack.
    testing::write_text(repo / "refs/tags/v1", std::string(40, 'a') + "\n");
    return repo;
  }
  // The start of a fake git's script that names the maintenance step it was run for in `step`.
  static constexpr const char* kStepOfArgs =
      "for a; do case \"$a\" in pack-refs|repack|prune|for-each-ref|commit-graph) step=$a; break;; esac; done\n";
  std::string failure(const git_cli::Options& o, const std::vector<std::string>& args = {"fetch"}) {
    try {
      git_cli::run_git(dir_.path(), args, {}, o);
    } catch (const git_cli::GitCliError& e) {
      return e.what();
    }
    return "(succeeded)";
  }
};

TEST_F(GitCliTest, FailureTextsNameTheStatusAndTheLastThreeStderrLines) {
  EXPECT_EQ(failure(fake("printf 'one\\ntwo\\nthree\\r\\nfour\\n\\nsix\\n' >&2; exit 3")),
            "git exited with exit status: 3: four; ; six");
  EXPECT_EQ(failure(fake("printf 'l1\\nl2\\nl3\\nl4\\nl5\\n' >&2; exit 1")),
            "git exited with exit status: 1: l3; l4; l5");
  EXPECT_EQ(failure(fake("exit 2")), "git exited with exit status: 2: ");
  EXPECT_EQ(failure(fake("kill -TERM $$")), "git exited with signal: 15 (SIGTERM): ");

  git_cli::Options none;
  none.program = std::filesystem::path();
  EXPECT_EQ(failure(none), "git binary not found");
  git_cli::Options missing;
  missing.program = path("no-such-git");
  EXPECT_EQ(failure(missing), "failed to spawn git: No such file or directory");
}

TEST_F(GitCliTest, TimeOutKillsGitAndNamesTheConfiguredSeconds) {
  auto pid_file = path("fake-git.pid");
  auto o = fake("echo $$ > \"$0.pid.tmp\"; mv \"$0.pid.tmp\" \"$0.pid\"; exec sleep 30");
  // Once git is running, the clock jumps past the deadline: the configured 600 seconds run out
  // at once. The first reading (the deadline's start) is always the start time, however quickly
  // the fake git wrote its pid file.
  auto start = std::chrono::steady_clock::now();
  bool started = false;
  o.clock = [&] {
    if (!std::exchange(started, true)) return start;
    return start + (std::filesystem::exists(pid_file) ? std::chrono::seconds(700) : std::chrono::seconds(0));
  };
  EXPECT_EQ(failure(o), "git timed out after 600s");
  pid_t pid = std::stoi(read_text(pid_file));
  EXPECT_NE(::kill(pid, 0), 0) << "the timed-out git is still running";

  std::filesystem::remove(pid_file);
  started = false;
  o.timeout = std::chrono::seconds(5);
  EXPECT_EQ(failure(o), "git timed out after 5s");
}

// A git given up on (its time-out) is told to end before it is killed: it removes the lock it
// holds (here a ref's, held by a hook of the repository's own while the transaction is prepared),
// which a kill would leave refusing that ref for good. The hook, in its group, is told too.
TEST_F(GitCliTest, AGitTimedOutLeavesNoLockOfItsOwn) {
  auto repo = path("repo");
  testing::init_repo(repo);
  const std::string head = testing::commit_file(repo, "f.txt", "x");
  const auto reached = path("reached"), hook_told = path("hook-told");
  write_script(repo / ".git" / "hooks" / "reference-transaction",
               "[ \"$1\" = prepared ] || exit 0\ntrap 'echo told > \"" + hook_told.string() +
                   "\"; exit 1' TERM\n: > \"" + reached.string() + "\"\nwhile :; do sleep 0.05; done\n");
  git_cli::Options o;
  const auto start = std::chrono::steady_clock::now();
  bool started = false;
  o.clock = [&] {
    if (!std::exchange(started, true)) return start;
    return start + (std::filesystem::exists(reached) ? std::chrono::seconds(700) : std::chrono::seconds(0));
  };
  std::string failed;
  try {
    git_cli::run_git(repo, {"update-ref", "refs/heads/held", head}, {}, o);
  } catch (const git_cli::GitCliError& e) {
    failed = e.what();
  }
  EXPECT_EQ(failed, "git timed out after 600s");
  EXPECT_FALSE(std::filesystem::exists(repo / ".git" / "refs" / "heads" / "held.lock")) << "git's lock was left";
  EXPECT_EQ(read_text(hook_told), "told\n");
  std::filesystem::remove(repo / ".git" / "hooks" / "reference-transaction");
  EXPECT_EQ(testing::git_status_of(repo, {"update-ref", "refs/heads/held", head}).first, 0);
}

TEST_F(GitCliTest, ChattyStderrIsDrainedWhileWaiting) {
  // 1 MiB on standard error: a driver that read it only after the exit would block git forever.
  auto o = fake("head -c 1048576 /dev/zero | tr '\\0' 'x' >&2; printf '\\nlast\\n' >&2; exit 1");
  o.timeout = std::chrono::seconds(60);
  auto text = failure(o);
  EXPECT_THAT(text, HasSubstr("git exited with exit status: 1: "));
  EXPECT_THAT(text, ::testing::EndsWith("; last"));
}

TEST_F(GitCliTest, RunsInTheDirectoryWithAFixedEnvironment) {
  auto o = fake("printf '%s\\n' \"$@\" > \"$0.args\"; env > \"$0.env\"");
  vornelith::testing::ScopedEnv env;
  env.set("GIT_SSH_COMMAND", std::nullopt);
  git_cli::run_git(dir_.path(), {"status", "--end-of-options", "-x"}, {{"EXTRA", "1"}, {"GIT_TERMINAL_PROMPT", "9"}},
                   o);
  // The door's options come first: where there is no repository, they alone.
  std::string door;
  for (const auto& option : git_door::program_run(dir_.path()).options) door += option + "\n";
  EXPECT_THAT(door, HasSubstr("core.fsmonitor=false\n"));
  EXPECT_EQ(read_text(path("fake-git.args")),
            "-C\n" + dir_.path().string() + "\n" + door + "status\n--ignore-submodules=dirty\n--end-of-options\n-x\n");
  auto seen = read_text(path("fake-git.env"));
  EXPECT_THAT(seen, HasSubstr("VORNELITH_GIT_SHIM_INVOKED=1\n"));
  EXPECT_THAT(seen, HasSubstr("GIT_SSH_COMMAND=ssh -o BatchMode=yes\n"));
  EXPECT_THAT(seen, HasSubstr("EXTRA=1\n"));
  EXPECT_THAT(seen, HasSubstr("GIT_TERMINAL_PROMPT=9\n"));  // the caller's pairs win

  env.set("GIT_SSH_COMMAND", "my-ssh");
  git_cli::run_git(dir_.path(), {"status"}, {}, o);
  seen = read_text(path("fake-git.env"));
  EXPECT_THAT(seen, HasSubstr("GIT_SSH_COMMAND=my-ssh\n"));
  EXPECT_THAT(seen, HasSubstr("GIT_TERMINAL_PROMPT=0\n"));
}

// ----- the fetch command line ------------------------------------------------------------------

constexpr const char* kHelper = "!f() { test \"$1\" = get && cat '/run/creds'; }; f";
constexpr const char* kEmptyHelper = "!f() { echo username=; echo password=; }; f";

TEST(GitCliFetchCommandTest, ArgumentsOverUrlAndAccountKinds) {
  const GitRemoteAuth github{"tok-gh-123", false, "github.com"};
  const GitRemoteAuth gitlab_self{"tok-gl-456", false, "git.example.com:8443"};
  const GitRemoteAuth bb_oauth{"tok-bb-oauth", true, "bitbucket.org"};
  const GitRemoteAuth bb_api{"tok-bb-api", false, "bitbucket.org"};
  // Bound to a project's clone URL: the token also needs that URL's scheme, host and port.
  auto bound = [&](std::string clone_url) {
    GitRemoteAuth a = github;
    a.clone_url = std::move(clone_url);
    return a;
  };
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::optional<GitRemoteAuth> auth;
    std::string helper_key;                // where the file's helper is configured; "" for the empty one
    std::optional<std::string> rewrite;    // the url.*.insteadOf value, when any
    std::string user;                      // what the helper's file answers
    std::string pass;
  };
  const std::vector<Case> cases = {
      {"no account", "https://github.com/o/r.git", std::nullopt, "", std::nullopt, "", ""},
      {"https without user", "https://github.com/o/r.git", github, "credential.https://github.com.helper",
       "url.https://x-access-token@github.com/o/r.git.insteadOf=https://github.com/o/r.git", "x-access-token",
       "tok-gh-123"},
      {"https with the token user", "https://x-access-token@github.com/o/r.git", github,
       "credential.https://github.com.helper", std::nullopt, "x-access-token", "tok-gh-123"},
      {"https with another user and password", "https://alice:secret@GitHub.com/o/r", github,
       "credential.https://GitHub.com.helper",
       "url.https://x-access-token@GitHub.com/o/r.insteadOf=https://alice:secret@GitHub.com/o/r",
       "x-access-token", "tok-gh-123"},
      {"https on port 443", "https://github.com:443/o/r.git", github, "credential.https://github.com:443.helper",
       "url.https://x-access-token@github.com:443/o/r.git.insteadOf=https://github.com:443/o/r.git", "x-access-token",
       "tok-gh-123"},
      {"self-hosted with its port", "https://git.example.com:8443/g/r.git", gitlab_self,
       "credential.https://git.example.com:8443.helper",
       "url.https://x-access-token@git.example.com:8443/g/r.git.insteadOf=https://git.example.com:8443/g/r.git",
       "x-access-token", "tok-gl-456"},
      {"self-hosted on another port", "https://git.example.com/g/r.git", gitlab_self, "",
       std::nullopt, "", ""},
      {"bitbucket oauth", "https://bitbucket.org/w/r.git", bb_oauth, "credential.https://bitbucket.org.helper",
       "url.https://x-token-auth@bitbucket.org/w/r.git.insteadOf=https://bitbucket.org/w/r.git", "x-token-auth",
       "tok-bb-oauth"},
      {"bitbucket api token", "https://bitbucket.org/w/r.git", bb_api, "credential.https://bitbucket.org.helper",
       "url.https://x-bitbucket-api-token-auth@bitbucket.org/w/r.git.insteadOf=https://bitbucket.org/w/r.git",
       "x-bitbucket-api-token-auth", "tok-bb-api"},
      {"another host", "https://evil.example/o/r.git", github, "", std::nullopt, "", ""},
      {"look-alike host", "https://github.com.evil.example/o/r.git", github, "", std::nullopt, "", ""},
      // The host ends at a query or a fragment as well: what follows "?" or "#" is no user info.
      {"query before a look-alike user info", "https://evil.example?@github.com/o/r.git", github, "",
       std::nullopt, "", ""},
      {"fragment before a look-alike user info", "https://evil.example#@github.com/o/r.git", github,
       "", std::nullopt, "", ""},
      {"plain http", "http://github.com/o/r.git", github, "", std::nullopt, "", ""},
      {"ssh", "git@github.com:o/r.git", github, "", std::nullopt, "", ""},
      {"ssh url", "ssh://git@github.com/o/r.git", github, "", std::nullopt, "", ""},
      {"local path", "/srv/git/r.git", github, "", std::nullopt, "", ""},
      {"url that looks like an option", "--upload-pack=touch /tmp/x", github, "", std::nullopt, "",
       ""},
      {"no url", std::nullopt, github, "", std::nullopt, "", ""},
      {"the project's url", "https://github.com/o/r.git", bound("https://GitHub.com:443/o/other.git"),
       "credential.https://github.com.helper",
       "url.https://x-access-token@github.com/o/r.git.insteadOf=https://github.com/o/r.git", "x-access-token",
       "tok-gh-123"},
      {"a url drifted from the project's", "https://github.com/o/r.git", bound("https://gitlab.com/o/r.git"),
       "", std::nullopt, "", ""},
      {"the project's url over another port", "https://github.com/o/r.git", bound("https://github.com:8443/o/r.git"),
       "", std::nullopt, "", ""},
      {"no project url at all", "https://github.com/o/r.git", bound(""), "", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = git_cli::fetch_command("origin", c.url, {"+refs/heads/a:refs/remotes/origin/a"}, true, c.auth, false,
                                      "/run/creds");
    std::vector<std::string> expected = {"-c", "credential.helper="};
    expected.insert(expected.end(), {"-c", c.helper_key.empty()
                                               ? std::string("credential.helper=") + kEmptyHelper
                                               : c.helper_key + "=" + kHelper});
    expected.insert(expected.end(), {"-c", "gc.auto=0", "-c", "maintenance.auto=false"});
    if (c.rewrite) expected.insert(expected.end(), {"-c", *c.rewrite});
    // The URL checked is the one fetched from, never the remote's name.
    expected.insert(expected.end(), {"fetch", "--quiet", "--no-show-forced-updates", "--no-recurse-submodules",
                                     "--no-write-fetch-head", "--prune", "--end-of-options", c.url.value_or("origin"),
                                     "+refs/heads/a:refs/remotes/origin/a"});
    EXPECT_EQ(cmd.args, expected);
    EXPECT_EQ(cmd.credentials, c.pass.empty() ? "" : "username=" + c.user + "\npassword=" + c.pass + "\n");
    if (c.auth) {
      for (const auto& arg : cmd.args) EXPECT_THAT(arg, Not(HasSubstr(c.auth->token)));
    }
  }
  // Without pruning and refspecs: the remote's own refspecs.
  auto plain = git_cli::fetch_command("upstream", std::nullopt, {}, false, std::nullopt);
  EXPECT_EQ(std::vector<std::string>(plain.args.end() - 6, plain.args.end()),
            (std::vector<std::string>{"--quiet", "--no-show-forced-updates", "--no-recurse-submodules",
                                      "--no-write-fetch-head", "--end-of-options", "upstream"}));
  // One transaction for all refs.
  auto atomic = git_cli::fetch_command("origin", std::nullopt, {"+a:b"}, false, std::nullopt, true);
  EXPECT_EQ(std::vector<std::string>(atomic.args.end() - 4, atomic.args.end()),
            (std::vector<std::string>{"--atomic", "--end-of-options", "origin", "+a:b"}));
}

TEST(GitCliUrlTest, RedactedUrlsCarryNoUserInfo) {
  EXPECT_EQ(redact_url("https://alice:secret@github.com/o/r.git"), "https://github.com/o/r.git");
  EXPECT_EQ(redact_url("https://x-access-token@github.com:443/o"), "https://github.com:443/o");
  EXPECT_EQ(redact_url("https://github.com/o/r.git"), "https://github.com/o/r.git");
  EXPECT_EQ(redact_url("/srv/git/r.git"), "/srv/git/r.git");

  EXPECT_EQ(redact_urls_in_text("fatal: unable to access 'https://alice:s3cret@github.com/o/r.git/': 403; "
                                "retry http://tok@[::1]:8080/x or ssh://git@host/r (git@host:o/r.git)"),
            "fatal: unable to access 'https://github.com/o/r.git/': 403; retry http://[::1]:8080/x or "
            "ssh://host/r (git@host:o/r.git)");
  EXPECT_EQ(redact_urls_in_text("no url here"), "no url here");
  EXPECT_EQ(redact_urls_in_text("https://a@b@host"), "https://host");
}

TEST_F(GitCliTest, GitsStandardErrorInFailureTextsHasNoUserInfo) {
  EXPECT_EQ(failure(fake("echo \"fatal: repository 'https://x-access-token:tok@git.example/r/' not found\" >&2; exit 128")),
            "git exited with exit status: 128: fatal: repository 'https://git.example/r/' not found");
}

TEST_F(GitCliTest, FetchFromALocalRemoteWithRealGit) {
  make_remote_and_clone();
  auto clone = path("clone");
  git(dir_.path(), {"clone", "-q", remote_.string(), clone.string()});
  auto tip = testing::commit_file(work_, "a.txt", "a\n");
  git(work_, {"push", "-q", "origin", "main"});
  git_cli::fetch(clone, "origin", remote_.string(), {}, true, std::nullopt);
  EXPECT_EQ(git(clone, {"rev-parse", "refs/remotes/origin/main"}), tip);

  // A refspec that reads like an option stays a refspec.
  try {
    git_cli::fetch(clone, "origin", remote_.string(), {"--upload-pack=touch " + path("pwned").string()}, false,
                   std::nullopt);
    ADD_FAILURE() << "fetch of an option-like refspec succeeded";
  } catch (const git_cli::GitCliError& e) {
    EXPECT_THAT(e.what(), HasSubstr("git exited with exit status: "));
  }
  EXPECT_FALSE(std::filesystem::exists(path("pwned")));
}

// A configuration that gives origin two URLs: libgit2 reads the last (the project's, so the token
// is due), the git program would fetch from the first (a command of whoever wrote the file). The
// fetch goes to the URL checked, and the token reaches nothing but a credential request for it.
TEST_F(GitCliTest, AFetchThroughTwoOriginUrlsHandsTheTokenOnlyToTheCheckedUrlsRequest) {
  make_remote_and_clone();
  auto clone = path("clone");
  git(dir_.path(), {"clone", "-q", remote_.string(), clone.string()});
  auto tip = testing::commit_file(work_, "a.txt", "a\n");
  git(work_, {"push", "-q", "origin", "main"});
  const std::string project = "https://git.example.test/team/app.git";
  const auto ran = path("planted-ran");
  git(clone, {"config", "remote.origin.url", "ext::sh -c touch% " + ran.string() + "% ;% env% >" + ran.string()});
  git(clone, {"config", "--add", "remote.origin.url", project});
  const GitRemoteAuth auth{"tok-two-urls-secret", false, "git.example.test"};

  // The git program as a wrapper that notes its environment and arguments, asks the helpers it
  // was given for the checked URL's host and for another one, as git's https transport would,
  // then runs git with the checked URL reaching the origin on disk.
  const auto notes = path("notes");
  std::filesystem::create_directories(notes);
  const auto wrapper = path("git-wrapper");
  testing::write_text(
      wrapper,
      "#!/bin/bash\n"
      "env > '" + (notes / "env").string() + "'\n"
      "printf '%s\\n' \"$@\" > '" + (notes / "args").string() + "'\n"
      "pre=(); for a in \"$@\"; do [ \"$a\" = fetch ] && break; pre+=(\"$a\"); done\n"
      "printf 'protocol=https\\nhost=git.example.test\\npath=team/app.git\\n\\n' | git \"${pre[@]}\" credential fill "
      "> '" + (notes / "checked").string() + "' 2>/dev/null\n"
      "printf 'protocol=https\\nhost=evil.example\\npath=team/app.git\\n\\n' | git \"${pre[@]}\" credential fill "
      "> '" + (notes / "other").string() + "' 2>/dev/null\n"
      "ls -A '" + (home_.home() / ".local/share/dev.vornelith.app/git-credentials").string() + "' > '" +
      (notes / "files").string() + "'\n"
      "exec git -c 'url." + remote_.string() + ".insteadOf=" + project + "' \"$@\"\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  git_cli::Options o;
  o.program = wrapper;

  auto service = GitService::open(clone.string());
  service.fetch_all(auth, o);
  EXPECT_EQ(git(clone, {"rev-parse", "refs/remotes/origin/main"}), tip);
  EXPECT_FALSE(std::filesystem::exists(ran)) << "the first URL's command ran";
  EXPECT_THAT(read_text(notes / "args"), HasSubstr(project + "\n"));
  EXPECT_THAT(read_text(notes / "env"), Not(HasSubstr(auth.token)));
  EXPECT_THAT(read_text(notes / "args"), Not(HasSubstr(auth.token)));
  EXPECT_THAT(read_text(notes / "checked"), HasSubstr("password=tok-two-urls-secret\n"));
  EXPECT_THAT(read_text(notes / "other"), Not(HasSubstr(auth.token)));
  // The file the helper read was there during the run, and is gone after it.
  EXPECT_THAT(read_text(notes / "files"), HasSubstr("fetch-"));
  EXPECT_TRUE(std::filesystem::is_empty(home_.home() / ".local/share/dev.vornelith.app/git-credentials"));
}

// ----- maintenance -------------------------------------------------------------------------------

TEST_F(GitCliTest, NeedsMaintenanceThresholds) {
  auto repo = path("repo");
  testing::init_repo(repo, true);
  auto packs = repo / "objects/pack";
  auto touch = [](const std::filesystem::path& p) { testing::write_text(p, ""); };
  EXPECT_EQ(git_cli::needs_maintenance(repo), std::nullopt);
  for (int i = 0; i < 10; ++i) touch(packs / ("p" + std::to_string(i) + ".pack"));
  touch(packs / "p0.idx");
  EXPECT_EQ(git_cli::needs_maintenance(repo), "missing commit-graph");
  touch(repo / "objects/info/commit-graph");
  EXPECT_EQ(git_cli::needs_maintenance(repo), std::nullopt);
  touch(packs / "p10.pack");
  EXPECT_EQ(git_cli::needs_maintenance(repo), "pack count");
  std::filesystem::remove_all(packs);

  // The store's handles' own writes: loose objects past one fan-out directory's sample.
  const auto mine = store_refs::program_objects_place(repo);
  for (int i = 0; i < 8; ++i) touch(mine / "17" / ("o" + std::to_string(i)));
  EXPECT_EQ(git_cli::needs_maintenance(repo), std::nullopt);
  touch(mine / "17/o8");
  EXPECT_EQ(git_cli::needs_maintenance(repo), "program objects");
  std::filesystem::remove_all(mine);

  // Only what its steps take away: loose tags (pack-refs packs them), not the refs it leaves loose
  // (every session's, the user's branches), however many.
  for (int i = 0; i < 200; ++i) touch(repo / "refs/tags/deep" / ("t" + std::to_string(i)));
  for (int i = 0; i < 500; ++i) {
    touch(repo / "refs/heads/deep/x" / ("b" + std::to_string(i)));
    touch(repo / "refs/vornelith/sessions" / ("s" + std::to_string(i)) / "lines/l");
  }
  EXPECT_EQ(git_cli::needs_maintenance(repo), std::nullopt);
  touch(repo / "refs/tags/one-more");
  EXPECT_EQ(git_cli::needs_maintenance(repo), "loose ref count");
  std::filesystem::remove_all(repo / "refs/tags/deep");
  // Empty directories (below the first level), not those that hold refs.
  for (int i = 0; i < 2000; ++i) std::filesystem::create_directories(repo / "refs/vornelith" / std::to_string(i));
  EXPECT_EQ(git_cli::needs_maintenance(repo), std::nullopt);
  std::filesystem::create_directories(repo / "refs/vornelith/one/more");
  EXPECT_EQ(git_cli::needs_maintenance(repo), "ref directory count");

  // A linked worktree (.git is a file) is never maintained; a working tree is found by .git.
  testing::write_text(path("linked/.git"), "gitdir: /elsewhere\n");
  EXPECT_EQ(git_cli::needs_maintenance(path("linked")), std::nullopt);
}

TEST_F(GitCliTest, PruneEmptyRefDirsKeepsTheFirstLevel) {
  auto repo = path("repo");
  testing::init_repo(repo, true);
  std::filesystem::create_directories(repo / "refs/heads/feature/deeper");
  std::filesystem::create_directories(repo / "refs/heads/kept");
  testing::write_text(repo / "refs/heads/kept/ref", "x");
  std::filesystem::create_directories(repo / "refs/tags");
  EXPECT_EQ(git_cli::prune_empty_ref_dirs(repo), 2u);
  EXPECT_FALSE(std::filesystem::exists(repo / "refs/heads/feature"));
  EXPECT_TRUE(std::filesystem::exists(repo / "refs/heads/kept/ref"));
  EXPECT_TRUE(std::filesystem::exists(repo / "refs/tags"));
  EXPECT_TRUE(std::filesystem::exists(repo / "refs/heads"));
}

TEST_F(GitCliTest, MaintenancePassWithRealGitRunsOnceAnHour) {
  auto repo = path("repo");
  testing::init_repo(repo);
  for (int i = 0; i < 11; ++i) {
    testing::commit_file(repo, "f.txt", std::to_string(i));
    git(repo, {"repack", "-q"});
  }
  std::filesystem::create_directories(repo / ".git/refs/heads/empty/dir");
  ASSERT_EQ(git_cli::needs_maintenance(repo), "pack count");
  vornelith::testing::LogCapture logs;
  git_cli::run_maintenance_if_needed(repo);
  EXPECT_TRUE(logs.contains("git maintenance: " + repo.string() + " removed 2 empty ref directories"));
  EXPECT_TRUE(logs.contains("git maintenance: " + repo.string() + " completed in "));
  EXPECT_TRUE(logs.contains("(trigger: pack count)"));
  EXPECT_FALSE(logs.contains("still degraded"));
  EXPECT_EQ(git_cli::needs_maintenance(repo), std::nullopt);
  EXPECT_EQ(git(repo, {"log", "--format=%s", "-1"}), "change");

  // Degraded again within the hour: nothing runs.
  for (int i = 0; i < 201; ++i) testing::write_text(repo / ".git/refs/tags" / ("t" + std::to_string(i)), "");
  auto before = logs.lines().size();
  git_cli::run_maintenance_if_needed(repo);
  EXPECT_EQ(logs.lines().size(), before);
}

// A pass asked for runs whole at once on a store that needs none, and counts as the hour's: the
// maintenance when needed does not run again right after it. A failed step is told.
TEST_F(GitCliTest, AMaintenancePassAskedRunsAtOnceAndSaysWhetherItCompleted) {
  auto repo = path("repo");
  testing::init_repo(repo);
  testing::commit_file(repo, "f.txt", "one");
  git(repo, {"repack", "-q"});
  git(repo, {"commit-graph", "write", "--reachable"});
  ASSERT_EQ(git_cli::needs_maintenance(repo), std::nullopt);
  vornelith::testing::LogCapture logs;
  const auto pass = git_cli::run_maintenance_pass(repo, {}, "asked");
  EXPECT_TRUE(pass.completed);
  EXPECT_GE(pass.took.count(), 0);
  EXPECT_TRUE(logs.contains("git maintenance: " + repo.string() + " completed in "));
  EXPECT_TRUE(logs.contains("(trigger: asked)"));
  for (int i = 0; i < 201; ++i) testing::write_text(repo / ".git/refs/tags" / ("t" + std::to_string(i)), "");
  ASSERT_EQ(git_cli::needs_maintenance(repo), "loose ref count");
  auto before = logs.lines().size();
  git_cli::run_maintenance_if_needed(repo);
  EXPECT_EQ(logs.lines().size(), before);

  auto failing = wanting_maintenance("failing");
  auto o = fake(std::string(kStepOfArgs) + "if [ \"$step\" = repack ]; then echo boom >&2; exit 1; fi");
  EXPECT_FALSE(git_cli::run_maintenance_pass(failing, o, "asked").completed);
  EXPECT_TRUE(logs.contains("(trigger: asked) with step failures: repack"));
  git_cli::Options none;
  none.program = std::filesystem::path();
  EXPECT_FALSE(git_cli::run_maintenance_pass(path("failing"), none, "asked").completed);
}

TEST_F(GitCliTest, AFailingStepDoesNotStopTheOthers) {
  auto repo = wanting_maintenance("bare");
  auto o = fake(std::string(kStepOfArgs) +
      "awk '{print $19}' /proc/$$/stat >> \"$0.nice\"\n"
      "echo \"$step\" >> \"$0.steps\"; if [ \"$step\" = repack ]; then echo boom >&2; exit 1; fi");
  vornelith::testing::LogCapture logs;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  git_cli::run_maintenance_if_needed(repo, o);
  EXPECT_EQ(read_text(path("fake-git.steps")), "pack-refs\nrepack\nprune\nfor-each-ref\ncommit-graph\n");
  // The git it ran at a lower priority than its caller's, which stays as it was.
  const std::string lowered = std::to_string(std::min(nice + 10, 19)) + "\n";
  std::string every;
  for (int i = 0; i < 5; ++i) every += lowered;
  EXPECT_EQ(read_text(path("fake-git.nice")), every);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), nice);
  EXPECT_TRUE(logs.contains("with step failures: repack: git exited with exit status: 1: boom"));
  EXPECT_TRUE(logs.contains("still degraded after maintenance pass (pack count); will retry within 60 minutes"));

  git_cli::Options none;
  none.program = std::filesystem::path();
  auto other = wanting_maintenance("other");
  auto before = logs.lines().size();
  git_cli::run_maintenance_if_needed(other, none);
  EXPECT_EQ(logs.lines().size(), before);
}

// While a foreground step (a checkpoint) runs on the store, the maintenance starts none of its
// steps; it goes on once the step is over. The wait is bounded, and a program that ends stops it.
TEST_F(GitCliTest, MaintenanceWaitsForAForegroundStepOfItsStore) {
  auto repo = wanting_maintenance("bare");
  auto o = fake(std::string(kStepOfArgs) + "echo \"$step\" >> \"$0.steps\"");
  const auto steps = path("fake-git.steps");
  auto foreground = std::make_unique<store_objects::ForegroundStep>(repo);
  // Another store's step holds nothing here.
  auto other = path("other");
  testing::init_repo(other, true);
  store_objects::ForegroundStep elsewhere(other);
  std::thread maintenance([&] { git_cli::run_maintenance_if_needed(repo, o); });
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(std::filesystem::exists(steps)) << read_text(steps);
  foreground.reset();
  maintenance.join();
  EXPECT_EQ(read_text(steps), "pack-refs\nrepack\nprune\nfor-each-ref\ncommit-graph\n");

  // The wait itself: none without a step of that store (named by another path to it too), at
  // most as long as asked, and not past the caller's giving up.
  using std::chrono::milliseconds;
  using clock = std::chrono::steady_clock;
  EXPECT_FALSE(store_objects::wait_for_foreground(repo, std::chrono::minutes(1)));
  store_objects::ForegroundStep again(repo / "objects" / "..");
  auto started = clock::now();
  EXPECT_TRUE(store_objects::wait_for_foreground(repo, milliseconds(300)));
  EXPECT_GE(clock::now() - started, milliseconds(300));
  started = clock::now();
  EXPECT_TRUE(store_objects::wait_for_foreground(repo, std::chrono::minutes(1), [] { return true; }));
  EXPECT_LT(clock::now() - started, std::chrono::seconds(30));
}

// The raw id of a commit, as the commit-graph file lists it.
std::string raw_id(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The pass's pack-refs (tags and refs already packed) runs only where it has one of those to pack:
// otherwise it reads every loose ref, each session's too, to write packed-refs again as it was.
TEST_F(GitCliTest, PackRefsRunsOnlyWhereItHasSomethingToPack) {
  auto repo = path("repo");
  testing::init_repo(repo);
  const std::string first = testing::commit_file(repo, "f.txt", "one");
  const std::string second = testing::commit_file(repo, "f.txt", "two");
  const auto git_dir = repo / ".git";
  auto outside = path("outside-tags");
  std::filesystem::create_directories(outside);
  struct Case {
    const char* what;
    std::function<void()> make;
    bool to_pack;
  };
  const std::vector<Case> cases = {
      {"loose branches only", [] {}, false},
      {"a loose tag", [&] { git(repo, {"tag", "v1"}); }, true},
      {"the tag packed", [&] { git(repo, {"pack-refs", "--prune"}); }, false},
      {"only empty directories below refs/tags",
       [&] { std::filesystem::create_directories(git_dir / "refs/tags/empty/deeper"); }, false},
      {"a packed ref with a loose file of its own",
       [&] {
         git(repo, {"pack-refs", "--all", "--prune"});
         git(repo, {"update-ref", "refs/heads/side", first});
         git(repo, {"pack-refs", "--all", "--prune"});
         git(repo, {"update-ref", "refs/heads/side", second});
       },
       true},
      {"packed again", [&] { git(repo, {"pack-refs", "--all", "--prune"}); }, false},
      {"packed-refs behind a link within the git directory",
       [&] {
         std::filesystem::create_directories(git_dir / "packed-place");
         std::filesystem::rename(git_dir / "packed-refs", git_dir / "packed-place/packed-refs");
         std::filesystem::create_symlink("packed-place/packed-refs", git_dir / "packed-refs");
       },
       false},
      {"a loose file of a packed ref again", [&] { git(repo, {"update-ref", "refs/heads/side", first}); }, true},
      {"its loose file gone", [&] { std::filesystem::remove(git_dir / "refs/heads/side"); }, false},
      {"a link below refs/tags",
       [&] { std::filesystem::create_directory_symlink(outside, git_dir / "refs/tags/linked"); }, true},
  };
  for (const auto& c : cases) {
    c.make();
    EXPECT_EQ(git_cli::refs_to_pack(git_dir), c.to_pack) << c.what;
  }

  // The pass leaves pack-refs out where there is nothing for it, and runs it where there is.
  auto store = wanting_maintenance("store");
  auto o = fake(std::string(kStepOfArgs) + "echo \"$step\" >> \"$0.steps\"");
  std::filesystem::remove(store / "refs/tags/v1");
  ASSERT_TRUE(git_cli::run_maintenance_pass(store, o, "asked").completed);
  EXPECT_EQ(read_text(path("fake-git.steps")), "repack\nprune\nfor-each-ref\ncommit-graph\n");
  testing::write_text(store / "refs/tags/v2", std::string(40, 'b') + "\n");
  ASSERT_TRUE(git_cli::run_maintenance_pass(store, o, "asked").completed);
  EXPECT_EQ(read_text(path("fake-git.steps")),
            "repack\nprune\nfor-each-ref\ncommit-graph\npack-refs\nrepack\nprune\nfor-each-ref\ncommit-graph\n");
}

// A session's refs packed by the user's `git pack-refs --all` go back loose, keeping their values
// (a loose file that shadowed its packed line wins); the shared refs stay as they are; the pass's
// own pack-refs packs no session ref and its commit-graph holds the shared history alone.
TEST_F(GitCliTest, MaintenanceKeepsTheSessionsRefsLooseAndItsCommitGraphToSharedHistory) {
  auto repo = path("repo");
  testing::init_repo(repo);
  const std::string shared = testing::commit_file(repo, "f.txt", "shared");
  git(repo, {"tag", "-a", "-m", "release", "v1"});
  const std::string tree = git(repo, {"rev-parse", "HEAD^{tree}"});
  const std::string own = git(repo, {"commit-tree", "-p", shared, "-m", "session work", tree});
  const std::string later = git(repo, {"commit-tree", "-p", own, "-m", "later session work", tree});
  const std::vector<std::string> session_refs = {"refs/vornelith/sessions/0123456789abc/lines/l1",
                                                 "refs/vornelith/sessions/0123456789abc/meta",
                                                 "refs/vornelith/incoming/run-1/sessions/x",
                                                 "refs/vornelith-push/run-2/0"};
  for (const auto& ref : session_refs) git(repo, {"update-ref", ref, own});
  git(repo, {"update-ref", "refs/vornelith/base/main", shared});
  // The user's stash, whose reflog is its list: left packed, the list whole.
  testing::write_text(repo / "f.txt", "stashed 1");
  git(repo, {"stash", "-q"});
  testing::write_text(repo / "f.txt", "stashed 2");
  git(repo, {"stash", "-q"});
  git(repo, {"pack-refs", "--all", "--prune"});
  // A loose value over a packed line: the loose one is the ref's.
  git(repo, {"update-ref", session_refs[1], later});
  for (int i = 0; i < 11; ++i) {
    testing::commit_file(repo, "g.txt", std::to_string(i));
    git(repo, {"repack", "-q"});
  }
  ASSERT_EQ(git_cli::needs_maintenance(repo), "pack count");

  vornelith::testing::LogCapture logs;
  git_cli::run_maintenance_if_needed(repo);
  EXPECT_TRUE(logs.contains("4 packed refs written back loose")) << testing::read_text(repo / ".git/packed-refs");
  EXPECT_FALSE(logs.contains("step failures"));
  const std::string packed = read_text(repo / ".git/packed-refs");
  for (const auto& ref : session_refs) {
    EXPECT_THAT(packed, Not(HasSubstr(ref)));
    EXPECT_TRUE(std::filesystem::is_regular_file(repo / ".git" / ref)) << ref;
    EXPECT_EQ(git(repo, {"rev-parse", ref}), ref == session_refs[1] ? later : own) << ref;
  }
  EXPECT_THAT(packed, HasSubstr("refs/tags/v1"));
  EXPECT_THAT(packed, HasSubstr("refs/stash"));
  const std::string stashes = git(repo, {"stash", "list"});
  EXPECT_EQ(std::count(stashes.begin(), stashes.end(), '\n'), 1) << stashes;
  EXPECT_EQ(git(repo, {"rev-parse", "refs/vornelith/base/main"}), shared);

  const std::string graph = read_text(repo / ".git/objects/info/commit-graph");
  EXPECT_THAT(graph, HasSubstr(raw_id(shared)));
  EXPECT_THAT(graph, HasSubstr(raw_id(git(repo, {"rev-parse", "HEAD"}))));
  EXPECT_THAT(graph, Not(HasSubstr(raw_id(own))));
  EXPECT_THAT(graph, Not(HasSubstr(raw_id(later))));
  EXPECT_EQ(git(repo, {"commit-graph", "verify"}), "");
}

// Written back only what is packed outside the shared directories: nothing packed, nothing to do;
// the shared refs stay packed.
TEST_F(GitCliTest, LoosenPackedRefsTouchesNothingWithoutPackedSessionRefs) {
  auto repo = path("repo");
  testing::init_repo(repo);
  const std::string head = testing::commit_file(repo, "f.txt", "x");
  git(repo, {"update-ref", "refs/vornelith/sessions/0123456789abc/meta", head});
  EXPECT_EQ(git_cli::loosen_packed_refs(repo), 0u);
  git(repo, {"pack-refs", "--all", "--prune"});
  EXPECT_EQ(git_cli::loosen_packed_refs(repo), 1u);
  EXPECT_EQ(git_cli::loosen_packed_refs(repo), 0u);
  EXPECT_THAT(read_text(repo / ".git/packed-refs"), HasSubstr("refs/heads/main"));
  EXPECT_EQ(git(repo, {"rev-parse", "refs/vornelith/sessions/0123456789abc/meta"}), head);
}

// Between the loosening's deletion and its writing back the refs are in neither place: a step
// cut off there (killed) leaves them to the next start, which makes each gone one again with its
// value and leaves one made again meanwhile as it stands.
TEST_F(GitCliTest, RefsALooseningCutOffDeletedAreWrittenBackAtTheNextStart) {
  auto repo = path("repo");
  testing::init_repo(repo);
  const std::string head = testing::commit_file(repo, "f.txt", "x");
  const std::string later = testing::commit_file(repo, "f.txt", "y");
  const std::vector<std::string> refs = {"refs/vornelith/sessions/0123456789abc/meta",
                                         "refs/vornelith/sessions/0123456789abc/lines/l1"};
  for (const auto& ref : refs) git(repo, {"update-ref", ref, head});
  git(repo, {"pack-refs", "--all", "--prune"});
  store_objects::set_step_hook([](std::string_view step, const std::filesystem::path&) {
    if (step == "loosen-deleted") throw std::runtime_error("killed");
  });
  EXPECT_THROW(git_cli::loosen_packed_refs(repo), std::runtime_error);
  store_objects::set_step_hook(nullptr);
  for (const auto& ref : refs) EXPECT_NE(testing::git_status_of(repo, {"rev-parse", "--verify", ref}).first, 0) << ref;
  // Made again meanwhile by another writer: that one stands.
  git(repo, {"update-ref", refs[1], later});
  EXPECT_EQ(git_cli::finish_loosening(repo), 1u);
  EXPECT_EQ(git(repo, {"rev-parse", refs[0]}), head);
  EXPECT_EQ(git(repo, {"rev-parse", refs[1]}), later);
  EXPECT_EQ(git_cli::finish_loosening(repo), 0u) << "the record outlived its refs' writing back";
}

}  // namespace
}  // namespace vornelith::environment
