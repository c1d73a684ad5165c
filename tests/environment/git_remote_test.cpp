// Push, remote branch deletion and fetches through libgit2, against local bare repositories
// and a smart-HTTP server on 127.0.0.1 running the real git http-backend (hooks included).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <git2/sys/credential.h>

#include "common/log.hpp"
#include "environment/git_credentials.hpp"
#include "environment/git_service.hpp"
#include "git_http_server.hpp"
#include "git_write_fixture.hpp"
#include "support/log_capture.hpp"

namespace vornelith::environment {
namespace {

using testing::commit_file;
using testing::error_of;
using testing::git;
using testing::git_status_of;
using testing::read_text;
using testing::write_text;
using ::testing::HasSubstr;

class GitRemoteTest : public testing::GitWriteTest {
 protected:
  // The user's own credential helper, in the hermetic global configuration.
  void user_helper(const std::string& user, const std::string& pass) {
    testing::write_text(home_.home() / ".gitconfig",
                        "[credential]\n\thelper = \"!f() { echo username=" + user + "; echo password=" + pass +
                            "; }; f\"\n");
  }
  std::string config(const std::string& key) {
    auto [rc, out] = git_status_of(work_, {"config", "--get", key});
    if (rc != 0) return "(unset)";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

TEST_F(GitRemoteTest, PushBranchRecordsTrackingAndUpstream) {
  make_remote_and_clone();
  git(work_, {"checkout", "-q", "-b", "feature"});
  auto tip = commit_file(work_, "f.txt", "f\n");
  git(work_, {"checkout", "-q", "main"});
  auto svc = GitService::open(work_.string());
  svc.push_branch("feature", std::nullopt, svc.tracking_tip("feature"));
  EXPECT_EQ(git(remote_, {"rev-parse", "refs/heads/feature"}), tip);
  EXPECT_EQ(git(work_, {"rev-parse", "refs/remotes/origin/feature"}), tip);
  EXPECT_EQ(config("branch.feature.remote"), "origin");
  EXPECT_EQ(config("branch.feature.merge"), "refs/heads/feature");

  // push() takes HEAD's branch.
  git(work_, {"checkout", "-q", "-b", "second"});
  auto second = commit_file(work_, "s.txt", "s\n");
  svc.push(std::nullopt, false);
  EXPECT_EQ(git(remote_, {"rev-parse", "refs/heads/second"}), second);
  EXPECT_EQ(config("branch.second.merge"), "refs/heads/second");

  git(work_, {"checkout", "-q", "--detach"});
  EXPECT_EQ(error_of([&] { svc.push(std::nullopt, false); }), "No branch name");
}

TEST_F(GitRemoteTest, PushBranchKeepsItsLease) {
  make_remote_and_clone();
  auto svc = GitService::open(work_.string());
  const auto seen = git(work_, {"rev-parse", "origin/main"});
  // Another clone moves origin's main after our last fetch.
  const auto other = path("other");
  git(path(""), {"clone", "-q", remote_.string(), other.string()});
  const auto theirs = commit_file(other, "theirs.txt", "theirs\n");
  git(other, {"push", "-q", "origin", "main"});

  git(work_, {"branch", "-f", "rewrite", "main"});
  commit_file(work_, "ours.txt", "ours\n");
  EXPECT_EQ(error_of([&] { svc.push_branch("main", std::nullopt, svc.tracking_tip("main")); }),
            "Push rejected by remote: refs/heads/main: stale info (the remote changed since it was last fetched)");
  EXPECT_EQ(git(remote_, {"rev-parse", "refs/heads/main"}), theirs);
  EXPECT_EQ(git(work_, {"rev-parse", "origin/main"}), seen);
  // "None" means the branch must be new on origin.
  EXPECT_THAT(error_of([&] { svc.push_branch("main", std::nullopt, std::nullopt); }), HasSubstr("stale info"));
  EXPECT_EQ(git(remote_, {"rev-parse", "refs/heads/main"}), theirs);

  // With the value origin holds, the forced push goes through; a new branch goes with none.
  svc.push_branch("main", std::nullopt, theirs);
  EXPECT_EQ(git(remote_, {"rev-parse", "refs/heads/main"}), git(work_, {"rev-parse", "main"}));
  svc.push_branch("rewrite", std::nullopt, std::nullopt);
  EXPECT_EQ(git(remote_, {"rev-parse", "refs/heads/rewrite"}), seen);
  EXPECT_THAT(error_of([&] { svc.push_branch("rewrite", std::nullopt, "abc"); }), HasSubstr("Invalid push lease"));
}

class HookedRemoteTest : public GitRemoteTest {
 protected:
  void SetUp() override {
    make_remote_and_clone();
    // Served over HTTP so that receive-pack and its hooks run; refs/heads/x is protected.
    std::filesystem::create_directories(path("srv"));
    std::filesystem::rename(remote_, path("srv/repo.git"));
    remote_ = path("srv/repo.git");
    git(work_, {"checkout", "-q", "-b", "x"});
    commit_file(work_, "x.txt", "x\n");
    git(work_, {"push", "-q", remote_.string(), "x"});
    git(work_, {"checkout", "-q", "main"});
    testing::write_script(remote_ / "hooks/pre-receive",
                          "while read old new ref; do\n"
                          "  if [ \"$ref\" = refs/heads/x ]; then echo 'x is protected' >&2; exit 1; fi\n"
                          "done\nexit 0\n");
    server_ = std::make_unique<testing::GitHttpServer>(path("srv"));
    git(work_, {"remote", "set-url", "origin", server_->url("repo.git")});
  }
  std::unique_ptr<testing::GitHttpServer> server_;
};

TEST_F(HookedRemoteTest, AHookRejectionIsAnErrorForPushAndDelete) {
  auto svc = GitService::open(work_.string());
  auto remote_x = git(remote_, {"rev-parse", "refs/heads/x"});
  commit_file(work_, "more.txt", "more\n");  // on main
  git(work_, {"branch", "-f", "x", "main"});

  EXPECT_EQ(error_of([&] { svc.push_branch("x", std::nullopt, remote_x); }),
            "Push rejected by remote: refs/heads/x: pre-receive hook declined");
  EXPECT_EQ(git(remote_, {"rev-parse", "refs/heads/x"}), remote_x);
  EXPECT_EQ(config("branch.x.remote"), "(unset)");

  EXPECT_EQ(error_of([&] { svc.delete_remote_branch("x", std::nullopt); }),
            "Push rejected by remote: refs/heads/x: pre-receive hook declined");
  EXPECT_EQ(git(remote_, {"rev-parse", "refs/heads/x"}), remote_x);

  // Other branches go through the same server.
  git(work_, {"branch", "y", "main"});
  svc.push_branch("y", std::nullopt, svc.tracking_tip("y"));
  EXPECT_EQ(git(remote_, {"rev-parse", "refs/heads/y"}), git(work_, {"rev-parse", "main"}));
  EXPECT_EQ(config("branch.y.remote"), "origin");
  svc.delete_remote_branch("y", std::nullopt);
  EXPECT_NE(git_status_of(remote_, {"rev-parse", "--verify", "-q", "refs/heads/y"}).first, 0);
}

TEST_F(HookedRemoteTest, CredentialsAreOfferedOnceAndTheTokenNeverOverPlainHttp) {
  auto svc = GitService::open(work_.string());
  server_->require_basic("x-access-token", "project-token");
  user_helper("helper-user", "wrong");
  // The account's token is for this host, but the URL is plain http: only the user's helper is
  // asked, the server refuses, and the second request ends the fetch.
  auto host = server_->url("").substr(7);
  host.pop_back();
  GitRemoteAuth auth{"project-token", false, host};
  EXPECT_THAT(error_of([&] { svc.fetch_branch("main", auth); }), HasSubstr("authentication failed"));
  EXPECT_EQ(server_->authorization_attempts(), 1);

  user_helper("x-access-token", "project-token");
  svc.fetch_branches({"main", "x"}, auth);
  EXPECT_EQ(git(work_, {"rev-parse", "refs/remotes/origin/x"}), git(remote_, {"rev-parse", "refs/heads/x"}));
}

TEST_F(GitRemoteTest, CredentialsCallbackAnswersOnceByTheRules) {
  user_helper("helper-user", "helper-pass");
  const GitRemoteAuth github{"gh-secret", false, "github.com"};
  const GitRemoteAuth bb{"bb-secret", true, "bitbucket.org"};
  // The project's credentials, bound to its clone URL; the URL in use drifted elsewhere.
  GitRemoteAuth drifted = github;
  drifted.clone_url = "https://gitlab.com/o/r.git";
  GitRemoteAuth project = github;
  project.clone_url = "https://github.com/o/r.git";
  struct Case {
    const char* url;
    const char* url_user;
    std::optional<GitRemoteAuth> auth;
    std::string user, pass;
  };
  const std::vector<Case> cases = {
      {"https://github.com/o/r.git", nullptr, github, "x-access-token", "gh-secret"},
      {"https://alice@github.com/o/r.git", "alice", github, "alice", "gh-secret"},
      {"https://bitbucket.org/w/r.git", nullptr, bb, "x-token-auth", "bb-secret"},
      {"https://evil.example/o/r.git", nullptr, github, "helper-user", "helper-pass"},
      {"https://evil.example?@github.com/o/r.git", nullptr, github, "helper-user", "helper-pass"},
      {"http://github.com/o/r.git", nullptr, github, "helper-user", "helper-pass"},
      {"https://github.com/o/r.git", nullptr, std::nullopt, "helper-user", "helper-pass"},
      {"https://github.com/o/r.git", nullptr, drifted, "helper-user", "helper-pass"},
      {"https://github.com/o/other.git", nullptr, project, "x-access-token", "gh-secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    CredentialsCallback cb(c.auth, dir_.path());
    git_credential* cred = nullptr;
    ASSERT_EQ(cb.acquire(&cred, c.url, c.url_user, GIT_CREDENTIAL_USERPASS_PLAINTEXT | GIT_CREDENTIAL_DEFAULT), 0);
    ASSERT_EQ(cred->credtype, GIT_CREDENTIAL_USERPASS_PLAINTEXT);
    auto* up = reinterpret_cast<git_credential_userpass_plaintext*>(cred);
    EXPECT_EQ(up->username, c.user);
    EXPECT_EQ(up->password, c.pass);
    git_credential_free(cred);
    // A second request means the remote refused: no second offer.
    EXPECT_EQ(cb.acquire(&cred, c.url, c.url_user, GIT_CREDENTIAL_USERPASS_PLAINTEXT), GIT_EAUTH);
    EXPECT_STREQ(git_error_last()->message, "authentication failed");
  }

  CredentialsCallback only_default(github, dir_.path());
  git_credential* cred = nullptr;
  ASSERT_EQ(only_default.acquire(&cred, "https://github.com/o", nullptr, GIT_CREDENTIAL_DEFAULT), 0);
  EXPECT_EQ(cred->credtype, GIT_CREDENTIAL_DEFAULT);
  git_credential_free(cred);
  CredentialsCallback nothing(github, dir_.path());
  EXPECT_EQ(nothing.acquire(&cred, "https://github.com/o", nullptr, GIT_CREDENTIAL_SSH_CUSTOM), GIT_EAUTH);
  EXPECT_STREQ(git_error_last()->message, "No supported credential type");

  // The debug line names the URL without user info and the token's length only.
  auto logger = log::get("vornelith::environment::git");
  auto level = logger->level();
  logger->set_level(spdlog::level::debug);
  vornelith::testing::LogCapture logs;
  CredentialsCallback logged(GitRemoteAuth{"gh-secret", false, "github.com"}, dir_.path());
  ASSERT_EQ(logged.acquire(&cred, "https://alice:pw@github.com/o/r.git", "alice", GIT_CREDENTIAL_USERPASS_PLAINTEXT),
            0);
  git_credential_free(cred);
  logger->set_level(level);
  EXPECT_TRUE(logs.contains("git credentials: url=https://github.com/o/r.git, user='alice', token_len=9"));
  for (const auto& line : logs.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("gh-secret")));
}

TEST_F(GitRemoteTest, FetchBranchesNamesTheListOnFailure) {
  make_remote_and_clone();
  auto svc = GitService::open(work_.string());
  git(work_, {"remote", "set-url", "origin", path("missing.git").string()});
  svc.fetch_branches({}, std::nullopt);  // nothing to do: the remote is never contacted
  EXPECT_THAT(error_of([&] { svc.fetch_branches({"main", "develop"}, std::nullopt); }),
              ::testing::StartsWith("Failed to fetch branches [\"main\", \"develop\"]: "));
}

TEST_F(GitRemoteTest, FetchAllSurvivesABrokenRemoteWithOrWithoutTheGitProgram) {
  make_remote_and_clone();
  auto clone = path("clone");
  git(dir_.path(), {"clone", "-q", remote_.string(), clone.string()});
  git(clone, {"remote", "add", "broken", path("missing.git").string()});
  auto svc = GitService::open(clone.string());

  struct Case {
    const char* name;
    git_cli::Options options;
    std::vector<std::string> expected_logs;
  };
  git_cli::Options no_git;
  no_git.program = std::filesystem::path();
  git_cli::Options failing_git;
  failing_git.program = testing::write_script(path("fake-git"), "echo nope >&2; exit 1");
  const std::vector<Case> cases = {
      {"git program",
       {},
       {"git-cli fetch of remote 'broken' failed (git exited with", "Failed to fetch remote 'broken'"}},
      {"no git program", no_git, {"Failed to fetch remote 'broken'"}},
      {"failing git program",
       failing_git,
       {"git-cli fetch of remote 'origin' failed (git exited with exit status: 1: nope); falling back to libgit2",
        "Failed to fetch remote 'broken'"}},
  };
  // No fetch writes what it fetched to FETCH_HEAD, which would be written through a link there.
  // The git program leaves the file alone; libgit2 (1.5) still empties it whatever it is told,
  // which is why the door refuses a session's entry where FETCH_HEAD is a link.
  const auto users = path("users-file");
  write_text(users, "the user's\n");
  std::filesystem::create_symlink(users, clone / ".git" / "FETCH_HEAD");
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tip = commit_file(work_, "round.txt", std::to_string(++round));
    git(work_, {"push", "-q", "origin", "main"});
    vornelith::testing::LogCapture logs;
    svc.fetch_all(std::nullopt, c.options);
    EXPECT_EQ(git(clone, {"rev-parse", "refs/remotes/origin/main"}), tip);
    EXPECT_EQ(read_text(users).find(tip), std::string::npos);
    if (!c.options.program) EXPECT_EQ(read_text(users), "the user's\n");
    for (const auto& expected : c.expected_logs) EXPECT_TRUE(logs.contains(expected)) << expected;
    if (c.options.program && c.options.program->empty()) {
      EXPECT_FALSE(logs.contains("git-cli fetch"));
    }
  }
  auto tip = commit_file(work_, "branch.txt", "b");
  git(work_, {"push", "-q", "origin", "main"});
  svc.fetch_branches({"main"}, std::nullopt);
  EXPECT_EQ(git(clone, {"rev-parse", "refs/remotes/origin/main"}), tip);
  EXPECT_EQ(read_text(users).find(tip), std::string::npos);
}

TEST_F(GitRemoteTest, FetchAllPrunes) {
  make_remote_and_clone();
  git(work_, {"push", "-q", "origin", "main:gone"});
  auto clone = path("clone");
  git(dir_.path(), {"clone", "-q", remote_.string(), clone.string()});
  git(work_, {"push", "-q", "origin", ":gone"});
  GitService::open(clone.string()).fetch_all(std::nullopt);
  EXPECT_NE(git_status_of(clone, {"rev-parse", "--verify", "-q", "refs/remotes/origin/gone"}).first, 0);
}

}  // namespace
}  // namespace vornelith::environment
