// Push, remote branch deletion and fetches through libgit2, against local bare repositories
// and a smart-HTTP server on 127.0.0.1 running the real git http-backend (hooks included).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <git2/sys/credential.h>

#include "common/log.hpp"
#include "environment/git_credentials.hpp"
#include "environment/git_remote_config.hpp"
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

// What libgit2's own look-up of a remote makes of a configuration, as the program's reading must.
struct LookedUp {
  int rc = 0;
  std::optional<std::string> url, push_url;
  std::vector<std::string> fetch, push;
  git_remote_autotag_option_t tags = GIT_REMOTE_DOWNLOAD_TAGS_UNSPECIFIED;
  bool prune = false;
  bool operator==(const LookedUp&) const = default;
};

std::vector<std::string> strings(const git_strarray& arr) {
  return {arr.strings, arr.strings + arr.count};
}

LookedUp by_libgit2(git_repository* repo, const char* name) {
  LookedUp out;
  git_remote* raw = nullptr;
  out.rc = git_remote_lookup(&raw, repo, name);
  if (out.rc < 0) return out;
  RemotePtr remote(raw);
  if (const char* url = git_remote_url(raw)) out.url = url;
  if (const char* url = git_remote_pushurl(raw)) out.push_url = url;
  Git2StrArray fetch, push;
  git_remote_get_fetch_refspecs(&fetch.arr, raw);
  git_remote_get_push_refspecs(&push.arr, raw);
  out.fetch = strings(fetch.arr);
  out.push = strings(push.arr);
  out.tags = git_remote_autotag(raw);
  out.prune = git_remote_prune_refs(raw) != 0;
  return out;
}

LookedUp by_reading(git_repository* repo, const char* name) {
  LookedUp out;
  RemoteConfig config;
  out.rc = read_remote_config(config, repo, name);
  if (out.rc < 0) return out;
  out = {0, config.url, config.push_url, config.fetch_refspecs, config.push_refspecs, config.tags, config.prune};
  return out;
}

// Each configuration as libgit2's look-up reads it (the URLs, their rewrites, refspecs, tag
// following, pruning, the failures), and the URLs as the git program names them.
TEST_F(GitRemoteTest, ARemoteIsReadAsLibgit2LooksItUp) {
  make_remote_and_clone();
  const std::string rewrites =
      "[url \"https://mirror.test/\"]\n\tinsteadOf = https://x.test/\n"
      "[url \"https://deep.test/\"]\n\tinsteadOf = https://x.test/team/\n"
      "[url \"https://same.test/\"]\n\tinsteadOf = https://x.test/\n"
      "[url \"ssh://push.test/\"]\n\tpushInsteadOf = https://x.test/team/\n"
      "[url \"ssh://short.test/\"]\n\tpushInsteadOf = https://x.test/\n";
  write_text(home_.home() / ".gitconfig", "[url \"git@forge.test:\"]\n\tinsteadOf = gh:\n");
  struct Case {
    const char* name;
    std::string remote;  // the [remote "origin"] section's lines
    std::optional<std::string> git_url, git_push_url;  // `git remote get-url [--push] origin`
  };
  const std::vector<Case> cases = {
      {"a plain URL", "\turl = https://plain.test/a.git\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n",
       "https://plain.test/a.git", "https://plain.test/a.git"},
      {"the longest insteadOf, pushInsteadOf for the push",
       "\turl = https://x.test/team/app.git\n", "https://deep.test/app.git", "ssh://push.test/app.git"},
      {"the first of equal insteadOf prefixes", "\turl = https://x.test/other/app.git\n",
       "https://mirror.test/other/app.git", "ssh://short.test/other/app.git"},
      {"a rewrite of the user's file", "\turl = gh:team/app\n", "git@forge.test:team/app", "git@forge.test:team/app"},
      {"a pushurl, rewritten by insteadOf alone",
       "\turl = https://plain.test/a.git\n\tpushurl = https://x.test/team/push.git\n", "https://plain.test/a.git",
       "https://deep.test/push.git"},
      {"an empty url beside a pushurl", "\turl =\n\tpushurl = https://plain.test/p.git\n", std::nullopt,
       "https://plain.test/p.git"},
      {"refspecs of both kinds, tags and pruning",
       "\turl = https://plain.test/a.git\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
       "\tfetch = refs/tags/*:refs/tags/*\n\tpush = refs/heads/main:refs/heads/main\n\ttagopt = --no-tags\n"
       "\tprune = true\n",
       "https://plain.test/a.git", "https://plain.test/a.git"},
      {"all tags", "\turl = https://plain.test/a.git\n\ttagopt = --tags\n", "https://plain.test/a.git",
       "https://plain.test/a.git"},
      {"fetch.prune where the remote says nothing", "\turl = https://plain.test/a.git\n[fetch]\n\tprune = true\n",
       "https://plain.test/a.git", "https://plain.test/a.git"},
      {"the remote's prune over fetch.prune",
       "\turl = https://plain.test/a.git\n\tprune = false\n[fetch]\n\tprune = true\n", "https://plain.test/a.git",
       "https://plain.test/a.git"},
      {"no URL at all", "\tfetch = +refs/heads/*:refs/remotes/origin/*\n", std::nullopt, std::nullopt},
      {"a prune that is no boolean", "\turl = https://plain.test/a.git\n\tprune = maybe\n", std::nullopt,
       std::nullopt},
      {"an invalid fetch refspec", "\turl = https://plain.test/a.git\n\tfetch = refs/heads/*:refs/*/x/*\n",
       std::nullopt, std::nullopt},
  };
  const std::filesystem::path config_file = work_ / ".git" / "config";
  const std::string base = read_text(config_file).substr(0, read_text(config_file).find("[remote \"origin\"]"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(config_file, base + rewrites + "[remote \"origin\"]\n" + c.remote);
    auto repo = open_repository(work_.string());
    const LookedUp expected = by_libgit2(repo.get(), "origin");
    EXPECT_EQ(by_reading(repo.get(), "origin"), expected);
    if (expected.rc < 0) continue;
    auto named = [&](std::vector<std::string> args) {
      auto [rc, out] = git_status_of(work_, args);
      if (rc != 0 || out.empty()) return std::optional<std::string>();
      return std::optional<std::string>(out.substr(0, out.find('\n')));
    };
    if (c.git_url) {
      EXPECT_EQ(expected.url, named({"remote", "get-url", "origin"}));
    }
    EXPECT_EQ(expected.push_url.has_value() ? expected.push_url : expected.url,
              named({"remote", "get-url", "--push", "origin"}));
    EXPECT_EQ(expected.url, c.git_url);
    EXPECT_EQ(expected.push_url.value_or(expected.url.value_or("")), c.git_push_url.value_or(""));
  }
  auto repo = open_repository(work_.string());
  EXPECT_EQ(by_reading(repo.get(), "nowhere"), by_libgit2(repo.get(), "nowhere"));
  EXPECT_EQ(by_reading(repo.get(), "nowhere").rc, GIT_ENOTFOUND);
  EXPECT_EQ(by_reading(repo.get(), "bad name"), by_libgit2(repo.get(), "bad name"));
}

// The fetches and pushes of the program's remote handle do what the named remote's did: each
// reaches the URL its direction's rewrite names, a push records the remote-tracking ref of what
// it pushed or deleted, a fetch of a branch takes the remote's forced refspec for it and follows
// tags into it as the remote's tagopt says.
TEST_F(GitRemoteTest, FetchesAndPushesGoWhereTheRemoteSaysAsTheNamedRemoteDid) {
  make_remote_and_clone();
  const auto pushed_to = path("push.git");
  git(dir_.path(), {"clone", "-q", "--bare", remote_.string(), pushed_to.string()});
  git(work_, {"config", "remote.origin.url", "https://x.test/app.git"});
  git(work_, {"config", "url." + remote_.string() + ".insteadOf", "https://x.test/app.git"});
  git(work_, {"config", "url." + pushed_to.string() + ".pushInsteadOf", "https://x.test/app.git"});
  auto svc = GitService::open(work_.string());

  git(work_, {"checkout", "-q", "-b", "feature"});
  const auto tip = commit_file(work_, "f.txt", "f\n");
  svc.push_branch("feature", std::nullopt, std::nullopt);
  EXPECT_EQ(git(pushed_to, {"rev-parse", "refs/heads/feature"}), tip);
  EXPECT_NE(git_status_of(remote_, {"rev-parse", "--verify", "-q", "refs/heads/feature"}).first, 0);
  EXPECT_EQ(git(work_, {"rev-parse", "refs/remotes/origin/feature"}), tip);
  svc.delete_remote_branch("feature", std::nullopt);
  EXPECT_NE(git_status_of(pushed_to, {"rev-parse", "--verify", "-q", "refs/heads/feature"}).first, 0);
  EXPECT_NE(git_status_of(work_, {"rev-parse", "--verify", "-q", "refs/remotes/origin/feature"}).first, 0);

  // Upstream rewritten (no fast-forward of what this clone saw) and tagged.
  const auto other = path("other");
  git(dir_.path(), {"clone", "-q", remote_.string(), other.string()});
  git(other, {"commit", "-q", "--amend", "-m", "rewritten"});
  git(other, {"tag", "-a", "-m", "v1", "v1"});
  git(other, {"push", "-q", "-f", "origin", "main", "v1"});
  const auto rewritten = git(other, {"rev-parse", "HEAD"});
  for (const bool tags : {false, true}) {
    SCOPED_TRACE(tags ? "tags followed" : "--no-tags");
    // The first round says --no-tags; the second says nothing: tags pointing into the fetch come.
    if (tags) {
      git(work_, {"config", "--unset", "remote.origin.tagopt"});
    } else {
      git(work_, {"config", "remote.origin.tagopt", "--no-tags"});
    }
    svc.fetch_branches({"main"}, std::nullopt);
    EXPECT_EQ(git(work_, {"rev-parse", "refs/remotes/origin/main"}), rewritten);
    EXPECT_EQ(git_status_of(work_, {"rev-parse", "--verify", "-q", "refs/tags/v1"}).first == 0, tags);
  }
  EXPECT_THAT(git(work_, {"reflog", "-1", "--format=%gs", "refs/remotes/origin/main"}), HasSubstr("fetch origin"));
}

// A remote whose branches are named one refspec each (a clone of one branch given more since):
// a push and a deletion of a branch keep the remote-tracking ref of that branch's own refspec, as
// the named remote did through the first of its refspecs that matched.
TEST_F(GitRemoteTest, APushUpdatesTheTrackingRefOfTheRefspecThatNamesItsBranch) {
  make_remote_and_clone();
  git(work_, {"config", "--replace-all", "remote.origin.fetch", "+refs/heads/main:refs/remotes/origin/main"});
  git(work_, {"config", "--add", "remote.origin.fetch", "+refs/heads/feature:refs/remotes/origin/feature"});
  auto svc = GitService::open(work_.string());
  git(work_, {"checkout", "-q", "-b", "feature"});
  const auto tip = commit_file(work_, "f.txt", "f\n");
  svc.push_branch("feature", std::nullopt, std::nullopt);
  EXPECT_EQ(git(work_, {"rev-parse", "refs/remotes/origin/feature"}), tip);
  git(work_, {"checkout", "-q", "main"});
  svc.delete_remote_branch("feature", std::nullopt);
  EXPECT_NE(git_status_of(remote_, {"rev-parse", "--verify", "-q", "refs/heads/feature"}).first, 0);
  EXPECT_NE(git_status_of(work_, {"rev-parse", "--verify", "-q", "refs/remotes/origin/feature"}).first, 0)
      << "the deleted branch's remote-tracking ref stays";
}

}  // namespace
}  // namespace vornelith::environment
