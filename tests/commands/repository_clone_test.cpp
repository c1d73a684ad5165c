// Cloning a repository into the clone directory as a project: progress, adoption, cancellation,
// the credentials offered and the failure texts.

#include <git2.h>
#include <git2/sys/credential.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../environment/git_http_server.hpp"
#include "common/codec.hpp"
#include "common/error.hpp"
#include "db/database.hpp"
#include "projects/repository_clone.hpp"
#include "repository_fixture.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace vornelith::commands {
namespace {

namespace stdfs = std::filesystem;
using environment::testing::git;
using environment::testing::write_text;

class CloneTest : public testing::RepositoryTest {
 protected:
  // A repository with a few commits at tmp/origin/<name>; its file:// URL.
  std::string make_origin(const std::string& name = "proj", int files = 40) {
    const stdfs::path dir = tmp_ / "origin" / name;
    environment::testing::init_repo(dir);
    for (int i = 0; i < files; ++i) write_text(dir / ("f" + std::to_string(i) + ".txt"), std::string(200, 'a' + i % 26));
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "first"});
    write_text(dir / "README.md", "hello\n");
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "second"});
    return "file://" + dir.string();
  }
  Json clone(const std::string& url, const std::string& owner, const std::string& repo,
             std::optional<std::string> token_id = std::nullopt) {
    Json args = {{"clone_url", url}, {"owner", owner}, {"repo_name", repo}};
    if (token_id) args["token_id"] = *token_id;
    return call("clone_repository", args);
  }
  std::string clone_error(const std::string& url, const std::string& owner, const std::string& repo) {
    return error_of("clone_repository", {{"clone_url", url}, {"owner", owner}, {"repo_name", repo}});
  }
};

TEST_F(CloneTest, FreshCloneReportsProgressRegistersTheProjectAndChecksOutTheDefaultBranch) {
  const std::string url = make_origin();
  Json project = clone(url, "acme", "proj");
  const stdfs::path target = clone_dir_ / "acme" / "proj";
  EXPECT_EQ(project["name"], "proj");
  EXPECT_EQ(project["path"], target.string());
  EXPECT_EQ(project["source"], "cloned");
  EXPECT_EQ(project["clone_url"], url);
  EXPECT_EQ(project["forge_token_id"], nullptr);
  EXPECT_TRUE(stdfs::exists(target / "README.md"));

  auto events = desktop_->take();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().first, "clone:progress");
  EXPECT_EQ(events.front().second.dump(), R"({"stage":"cloning","percent":0})");
  size_t downloading = 0;
  uint32_t last = 0;
  for (size_t i = 1; i + 2 < events.size(); ++i) {
    ASSERT_EQ(events[i].first, "clone:progress");
    ASSERT_EQ(events[i].second["stage"], "downloading");
    uint32_t percent = events[i].second["percent"].get<uint32_t>();
    EXPECT_GE(percent, last);
    EXPECT_LE(percent, 100u);
    last = percent;
    ++downloading;
  }
  EXPECT_GT(downloading, 0u);
  EXPECT_EQ(events[events.size() - 2].second.dump(), R"({"stage":"complete","percent":100})");
  EXPECT_EQ(events.back().first, "projects:created");
  EXPECT_EQ(events.back().second["id"], project["id"]);
}

// Repositories on this machine go through the git program: the same checkout, remote and
// events as over the network, for both spellings, and its failures as clone failures.
TEST_F(CloneTest, ALocalRepositoryClonesByUrlAndByPath) {
  const std::string url = make_origin();
  const std::string path = url.substr(std::string("file://").size());
  struct Case {
    std::string repo;
    std::string clone_url;
  };
  for (const Case& c : {Case{"by-url", url}, Case{"by-path", path}}) {
    SCOPED_TRACE(c.repo);
    Json project = clone(c.clone_url, "acme", c.repo);
    const stdfs::path target = clone_dir_ / "acme" / c.repo;
    EXPECT_EQ(project["clone_url"], c.clone_url);
    EXPECT_EQ(environment::testing::read_text(target / "README.md"), "hello\n");
    EXPECT_EQ(git(target, {"rev-parse", "HEAD"}), git(stdfs::path(path), {"rev-parse", "HEAD"}));
    EXPECT_EQ(git(target, {"remote", "get-url", "origin"}), c.clone_url);
    EXPECT_EQ(git(target, {"status", "--porcelain"}), "");
    auto events = desktop_->take();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().second.dump(), R"({"stage":"cloning","percent":0})");
    EXPECT_EQ(events[events.size() - 3].second.dump(), R"({"stage":"downloading","percent":100})");
    EXPECT_EQ(events[events.size() - 2].second.dump(), R"({"stage":"complete","percent":100})");
    EXPECT_EQ(events.back().first, "projects:created");
  }
  for (const std::string& missing : {url + "-missing", path + "-missing"}) {
    const std::string error = clone_error(missing, "acme", "missing");
    EXPECT_EQ(error.rfind("Git error: Failed to clone repository: ", 0), 0u) << error;
    EXPECT_NE(error.find("-missing' does not"), std::string::npos) << error;
    EXPECT_FALSE(stdfs::exists(clone_dir_ / "acme" / "missing"));
  }
  EXPECT_EQ(db::list_projects(*db_).size(), 2u);
}

TEST_F(CloneTest, PercentIsTruncatedAndZeroWhileTheTotalIsZero) {
  EXPECT_EQ(projects::clone_percent(0, 0), 0u);
  EXPECT_EQ(projects::clone_percent(5, 0), 0u);
  EXPECT_EQ(projects::clone_percent(1, 3), 33u);
  EXPECT_EQ(projects::clone_percent(2, 3), 66u);
  EXPECT_EQ(projects::clone_percent(3, 3), 100u);
}

TEST_F(CloneTest, AnExistingRepositoryIsAdoptedWithoutProgressAndGetsTheAccountOnce) {
  const std::string url = make_origin();
  // Not yet a project: registered with the exclude line, no progress, no clone.
  const stdfs::path target = clone_dir_ / "acme" / "proj";
  environment::testing::init_repo(target);
  Json created = clone(url, "acme", "proj");
  EXPECT_EQ(names(desktop_->take()), (std::vector<std::string>{"projects:created"}));
  EXPECT_NE(environment::testing::read_text(target / ".git/info/exclude").find(".vorn/logs/\n"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(target / "README.md"));

  // Registered: returned as it is, no event.
  EXPECT_EQ(clone(url, "acme", "proj"), created);
  EXPECT_TRUE(desktop_->take().empty());

  // With an account while it has none: linked, "projects:updated"; a second account changes nothing.
  add_account("acc-1", "github.com", "github");
  add_account("acc-2", "github.com", "github");
  Json updated = clone(url, "acme", "proj", "acc-1");
  EXPECT_EQ(updated["forge_token_id"], "acc-1");
  EXPECT_EQ(names(desktop_->take()), (std::vector<std::string>{"projects:updated"}));
  EXPECT_EQ(clone(url, "acme", "proj", "acc-2")["forge_token_id"], "acc-1");
  EXPECT_TRUE(desktop_->take().empty());
}

TEST_F(CloneTest, AnExistingPathThatIsNoRepositoryIsRefused) {
  const std::string url = make_origin();
  stdfs::create_directories(clone_dir_ / "acme" / "empty");
  write_text(clone_dir_ / "acme" / "file", "x");
  for (const char* name : {"empty", "file"}) {
    EXPECT_EQ(clone_error(url, "acme", name),
              "Invalid operation: Path " + (clone_dir_ / "acme" / name).string() +
                  " exists but is not a valid git repository");
  }
  EXPECT_TRUE(desktop_->take().empty());
  EXPECT_TRUE(db::list_projects(*db_).empty());
}

TEST_F(CloneTest, CancelDuringTheTransferRemovesOnlyTheTarget) {
  const std::string url = make_origin("big", 400);
  write_text(clone_dir_ / "acme" / "sibling" / "keep.txt", "keep");
  desktop_->on_event = [this](const std::string& name, const codec::Json& payload) {
    if (name == "clone:progress" && payload["stage"] == "downloading") call("cancel_clone");
  };
  EXPECT_EQ(clone_error(url, "acme", "big"), "Internal error: Clone cancelled");
  desktop_->on_event = nullptr;
  EXPECT_FALSE(stdfs::exists(clone_dir_ / "acme" / "big"));
  EXPECT_TRUE(stdfs::exists(clone_dir_ / "acme" / "sibling" / "keep.txt"));
  for (const auto& [name, payload] : desktop_->take()) {
    EXPECT_EQ(name, "clone:progress");
    EXPECT_NE(payload["stage"], "complete");
  }
  EXPECT_TRUE(db::list_projects(*db_).empty());

  // A later clone clears the flag and runs to its end.
  EXPECT_EQ(clone(url, "acme", "big")["name"], "big");
}

// A clone cut off midway (its program killed, the disk as it was at that moment) left a checkout
// with no commit: the next clone of its URL replaces it, saying so, rather than adopting it; a
// repository the user made there is adopted as before, one made where the cut-off clone's was
// (the user removed that and cloned by hand) too, never removed.
TEST_F(CloneTest, AClonePartWayIsReplacedByTheNextCloneSayingSo) {
  app_.data_dir = tmp_ / "data";
  stdfs::create_directories(*app_.data_dir);
  const std::string url = make_origin("big", 400);
  const stdfs::path target = clone_dir_ / "acme" / "big";
  const stdfs::path snapshot = tmp_ / "snapshot";
  // A clone into acme/<name> cut off as it downloads: what a kill at that moment leaves, the
  // target (the same directory, moved away and back) and the data directory as they were then.
  auto cut_off = [&](const std::string& name_of_target) {
    const stdfs::path at = clone_dir_ / "acme" / name_of_target;
    bool taken = false;
    desktop_->on_event = [&](const std::string& name, const codec::Json& payload) {
      if (taken || name != "clone:progress" || payload["stage"] != "downloading") return;
      taken = true;
      stdfs::remove_all(snapshot);
      stdfs::create_directories(snapshot);
      stdfs::copy(*app_.data_dir, snapshot / "data", stdfs::copy_options::recursive);
      stdfs::rename(at, snapshot / "target");
      call("cancel_clone");
    };
    EXPECT_NE(clone_error(url, "acme", name_of_target), "");
    desktop_->on_event = nullptr;
    ASSERT_TRUE(taken);
    stdfs::remove_all(*app_.data_dir);
    stdfs::remove_all(at);
    stdfs::rename(snapshot / "target", at);
    stdfs::copy(snapshot / "data", *app_.data_dir, stdfs::copy_options::recursive);
    ASSERT_FALSE(stdfs::exists(at / "README.md"));
    desktop_->take();
  };
  cut_off("big");

  vornelith::testing::LogCapture logs;
  Json project = clone(url, "acme", "big");
  EXPECT_EQ(project["path"], target.string());
  EXPECT_TRUE(stdfs::exists(target / "README.md")) << "the half-made checkout was adopted";
  EXPECT_TRUE(logs.contains("Replacing " + target.string()));
  const auto events = desktop_->take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().second.dump(), R"({"stage":"replacing","percent":0})");

  // The user's own repository where a clone would go is theirs: adopted.
  environment::testing::init_repo(clone_dir_ / "acme" / "mine");
  EXPECT_EQ(clone(url, "acme", "mine")["path"], (clone_dir_ / "acme" / "mine").string());
  EXPECT_FALSE(stdfs::exists(clone_dir_ / "acme" / "mine" / "README.md"));

  // The half-made clone removed by the user, who made their own repository there: adopted, their
  // work in it kept.
  const stdfs::path by_hand = clone_dir_ / "acme" / "by-hand";
  cut_off("by-hand");
  stdfs::rename(by_hand, tmp_ / "half-made");
  environment::testing::init_repo(by_hand);
  stdfs::remove_all(tmp_ / "half-made");
  write_text(by_hand / "work.txt", "the user's, not yet committed");
  vornelith::testing::LogCapture later;
  EXPECT_EQ(clone(url, "acme", "by-hand")["path"], by_hand.string());
  EXPECT_TRUE(stdfs::exists(by_hand / "work.txt")) << "the user's repository was removed";
  EXPECT_FALSE(later.contains("Replacing"));
}

TEST_F(CloneTest, OwnerAndRepositoryNamesMustBeOnePlainFolderName) {
  const std::string url = make_origin();
  struct Case {
    std::string owner, repo, key;
  };
  const std::vector<Case> cases = {
      {"..", "proj", "owner"},  {"a/b", "proj", "owner"},      {"", "proj", "owner"},
      {".", "proj", "owner"},   {"a\\b", "proj", "owner"},     {std::string("a\0b", 3), "proj", "owner"},
      {"acme", "..", "repo_name"}, {"acme", "../x", "repo_name"}, {"acme", "", "repo_name"},
  };
  for (const Case& c : cases) {
    const std::string error = clone_error(url, c.owner, c.repo);
    EXPECT_EQ(error.rfind("Invalid operation: " + c.key + " must be one folder name", 0), 0u) << error;
  }
  EXPECT_FALSE(stdfs::exists(clone_dir_));
  EXPECT_TRUE(desktop_->take().empty());
}

// libgit2's user name and password credential as the callback made it.
struct Offered {
  std::string user, password;
};
std::optional<Offered> offered(git_credential* cred) {
  if (!cred || cred->credtype != GIT_CREDENTIAL_USERPASS_PLAINTEXT) return std::nullopt;
  auto* up = reinterpret_cast<git_credential_userpass_plaintext*>(cred);
  return Offered{up->username, up->password};
}

TEST_F(CloneTest, TheTokenGoesOnlyToHttpsOnTheAccountsHostAndOnlyOnce) {
  struct Case {
    const char* url;
    const char* url_user;  // as libgit2 hands it over
    const char* host;
    bool bitbucket_oauth;
    std::optional<std::string> user;  // nullopt: no token offered
  };
  const std::vector<Case> cases = {
      {"https://github.com/o/r.git", nullptr, "github.com", false, "x-access-token"},
      {"https://alice@github.com/o/r.git", "alice", "github.com", false, "alice"},
      {"https://GitHub.com:443/o/r.git", nullptr, "github.com", false, "x-access-token"},
      {"https://git.example.com:8443/o/r.git", nullptr, "git.example.com:8443", false, "x-access-token"},
      {"https://bitbucket.org/w/r.git", nullptr, "bitbucket.org", true, "x-token-auth"},
      {"https://bitbucket.org/w/r.git", nullptr, "bitbucket.org", false, "x-bitbucket-api-token-auth"},
      {"https://alice@evil.example/o/r.git", "alice", "github.com", false, std::nullopt},
      {"https://github.com.evil.example/o/r.git", nullptr, "github.com", false, std::nullopt},
      {"http://github.com/o/r.git", nullptr, "github.com", false, std::nullopt},
      {"https://github.com:8443/o/r.git", nullptr, "github.com", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    projects::CloneCredentials callback(environment::GitRemoteAuth{"tok-123", c.bitbucket_oauth, c.host});
    git_credential* cred = nullptr;
    int rc = callback.acquire(&cred, c.url, c.url_user, GIT_CREDENTIAL_USERPASS_PLAINTEXT);
    if (c.user) {
      ASSERT_EQ(rc, 0);
      auto got = offered(cred);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->user, *c.user);
      EXPECT_EQ(got->password, "tok-123");
    } else {
      EXPECT_LT(rc, 0);
      EXPECT_STREQ(git_error_last()->message, "no suitable credentials found");
    }
    if (cred) git_credential_free(cred);
    // Every clone authenticates once: a second request fails with the hint text.
    cred = nullptr;
    EXPECT_LT(callback.acquire(&cred, c.url, nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT), 0);
    EXPECT_STREQ(git_error_last()->message,
                 "authentication failed - check that your token has permission to read repository contents");
  }
  // Without a token, SSH answers from the agent with the URL's user, else "git".
  projects::CloneCredentials anonymous(std::nullopt);
  git_credential* cred = nullptr;
  if (anonymous.acquire(&cred, "ssh://deploy@host/o/r.git", "deploy", GIT_CREDENTIAL_SSH_KEY) == 0) {
    EXPECT_EQ(cred->credtype, GIT_CREDENTIAL_SSH_KEY);
    git_credential_free(cred);
  }
}

TEST_F(CloneTest, FailuresAreMappedWithTheProvidersHint) {
  struct Case {
    std::string message;
    std::optional<std::string> forge;
    bool oauth;
    std::string expected;
  };
  const std::string denied = "Git error: Clone failed: access denied. ";
  const std::vector<Case> cases = {
      {"authentication failed - check that your token has permission to read repository contents", "github", false,
       denied + "For fine-grained GitHub tokens, enable the \"Contents: Read/Write\" and \"Workflows: Read/Write\" "
                "permissions. For classic tokens, enable the \"repo\" and \"workflow\" scopes."},
      {"unexpected http status code: 403", "gitlab", false,
       denied + "Ensure your GitLab token has the \"read_repository\" scope."},
      {"authentication failed", "bitbucket", true,
       denied + "Reconnect Bitbucket and ensure the OAuth app has repository access."},
      {"authentication failed", "bitbucket", false,
       denied + "Ensure your Bitbucket API token has the \"Repositories: Read\" permission and that your username "
                "is correct."},
      {"authentication failed", "GitHub", false, denied + "Check that your token has permission to read repository contents."},
      {"failed to resolve address for https://u403.example/x", std::nullopt, false,
       denied + "Check that your token has permission to read repository contents."},
      {"could not find repository at 'https://alice:secret@host/o/r'", "github", false,
       "Git error: Failed to clone repository: could not find repository at 'https://host/o/r'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(projects::map_clone_failure(c.message, c.forge, c.oauth).display(), c.expected) << c.message;
  }
}

TEST_F(CloneTest, NoLogLineOrErrorShowsTheUrlsUserInfo) {
  environment::testing::init_repo(tmp_ / "served" / "proj.git", true);
  const stdfs::path work = tmp_ / "work";
  environment::testing::init_repo(work);
  write_text(work / "a.txt", "a");
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "a"});
  git(work, {"push", "-q", (tmp_ / "served" / "proj.git").string(), "main"});
  environment::testing::GitHttpServer server(tmp_ / "served");
  std::string url = server.url("proj.git");
  url.insert(std::string("http://").size(), "alice:s3cret@");

  testing::LogCapture logs;
  Json project = clone(url, "acme", "proj");
  EXPECT_EQ(project["name"], "proj");
  std::string missing = url;
  missing.replace(missing.find("proj.git"), 8, "nothing.git");
  const std::string error = clone_error(missing, "acme", "nothing");
  EXPECT_EQ(error.rfind("Git error: Failed to clone repository: ", 0), 0u) << error;
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  EXPECT_EQ(error.find("alice"), std::string::npos) << error;
  bool info_line = false;
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("alice@"), std::string::npos) << line;
    if (line.find("Clone: provider (none), token absent, url http://127.0.0.1") != std::string::npos) info_line = true;
  }
  EXPECT_TRUE(info_line);
}

}  // namespace
}  // namespace vornelith::commands
