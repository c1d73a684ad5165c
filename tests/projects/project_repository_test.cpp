// Fitting a repository for the system: the first commit of an empty repository and its base
// branches, pushing a branch, and the import settings on the configuration branch. Real
// repositories; pushes go to a smart-HTTP server on 127.0.0.1 whose hook records every update.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../environment/git_http_server.hpp"
#include "../environment/git_write_fixture.hpp"
#include "common/codec.hpp"
#include "projects/project_repository.hpp"
#include "environment/git_service.hpp"
#include "project_config/loading.hpp"
#include "support/log_capture.hpp"

namespace vornelith::projects {
namespace {

namespace stdfs = std::filesystem;
using environment::GitRemoteAuth;
using environment::GitService;
using environment::testing::commit_file;
using environment::testing::error_of;
using environment::testing::git;
using environment::testing::git_status_of;
using environment::testing::init_repo;
using environment::testing::read_text;
using environment::testing::write_text;
using ::testing::HasSubstr;

const GitRemoteAuth kAuth{"secret-token", false, "example.com"};

class PreparationTest : public environment::testing::GitWriteTest {
 protected:
  // An empty bare repository served over HTTP; its hook appends "<ref> <new>" for every update.
  void serve_empty_remote() {
    remote_ = path("srv/repo.git");
    stdfs::create_directories(remote_);
    git(remote_, {"init", "-q", "--bare"});
    environment::testing::write_script(remote_ / "hooks/post-receive",
                                       "while read old new ref; do echo \"$ref $new\" >> \"$GIT_DIR/pushes\"; done\n");
    server_ = std::make_unique<environment::testing::GitHttpServer>(path("srv"));
  }
  std::string pushes() {
    std::error_code ec;
    return stdfs::exists(remote_ / "pushes", ec) ? read_text(remote_ / "pushes") : "";
  }
  std::string rev(const stdfs::path& repo, const std::string& ref) {
    auto [rc, out] = git_status_of(repo, {"rev-parse", "--verify", "-q", ref});
    if (rc != 0) return "(none)";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // A fresh repository whose unborn HEAD names `branch`, with origin on the server.
  stdfs::path empty_repo(const std::string& branch) {
    auto repo = path("fresh");
    stdfs::create_directories(repo);
    git(repo, {"init", "-q", "-b", branch});
    if (server_) git(repo, {"remote", "add", "origin", server_->url("repo.git")});
    return repo;
  }
  std::unique_ptr<environment::testing::GitHttpServer> server_;
};

TEST_F(PreparationTest, AnUnbornTrunkGetsItsInitialCommitAndWithoutCredentialsStaysLocal) {
  serve_empty_remote();
  auto repo = empty_repo("trunk");
  testing::LogCapture log;
  ensure_repo_has_initial_commit(repo, std::nullopt);

  EXPECT_EQ(git(repo, {"symbolic-ref", "HEAD"}), "refs/heads/trunk");
  EXPECT_EQ(git(repo, {"log", "--format=%s|%P", "trunk"}), "Initial commit|");
  EXPECT_EQ(git(repo, {"ls-tree", "trunk"}), "100644 blob e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\t.gitignore");
  // No document and no develop/main/master: "main" is the development branch, made beside trunk.
  EXPECT_EQ(rev(repo, "refs/heads/main"), rev(repo, "refs/heads/trunk"));
  int info_lines = 0;
  for (const auto& line : log.lines()) {
    if (line.find("no auth available, leaving branches local for " + repo.string()) != std::string::npos) ++info_lines;
  }
  EXPECT_EQ(info_lines, 1);
  EXPECT_EQ(pushes(), "");

  // A repository with a commit is left alone.
  const auto tip = rev(repo, "HEAD");
  ensure_repo_has_initial_commit(repo, kAuth);
  EXPECT_EQ(rev(repo, "HEAD"), tip);
  EXPECT_EQ(pushes(), "");
}

TEST_F(PreparationTest, TheBaseBranchesArePushedOnceEachAndABranchAlreadyOnOriginIsNotOverwritten) {
  serve_empty_remote();
  // Another device already published "develop" on origin.
  auto other = path("other");
  git(path(""), {"clone", "-q", server_->url("repo.git"), other.string()});
  const auto theirs = commit_file(other, "theirs.txt", "theirs\n");
  git(other, {"push", "-q", "origin", "HEAD:refs/heads/develop"});
  stdfs::remove(remote_ / "pushes");

  auto repo = empty_repo("main");
  write_text(repo / ".vorn/project.yaml", "git:\n  development_branch: develop\n  production_branch: main\n");
  testing::LogCapture log;
  ensure_repo_has_initial_commit(repo, kAuth);

  const auto initial = rev(repo, "refs/heads/main");
  EXPECT_EQ(rev(repo, "refs/heads/develop"), initial);
  EXPECT_EQ(pushes(), "refs/heads/main " + initial + "\n") << "main once; develop refused before sending";
  EXPECT_EQ(rev(remote_, "refs/heads/develop"), theirs);
  EXPECT_EQ(rev(repo, "refs/remotes/origin/main"), initial);
  EXPECT_TRUE(log.contains("ensure_repo_has_initial_commit: failed to push branch develop for " + repo.string() +
                           ": Git error: Push rejected by remote: refs/heads/develop: stale info"));

  // Without that other branch both go, main first, each once.
  stdfs::remove_all(path("srv"));
  serve_empty_remote();
  stdfs::remove_all(repo);
  repo = empty_repo("main");
  write_text(repo / ".vorn/project.yaml", "git:\n  development_branch: develop\n  production_branch: main\n");
  ensure_repo_has_initial_commit(repo, kAuth);
  const auto second = rev(repo, "refs/heads/main");
  EXPECT_EQ(pushes(), "refs/heads/main " + second + "\nrefs/heads/develop " + second + "\n");

  // Credentials but no origin: nothing pushed, nothing logged.
  auto lone = path("lone");
  stdfs::create_directories(lone);
  git(lone, {"init", "-q", "-b", "main"});
  testing::LogCapture quiet;
  ensure_repo_has_initial_commit(lone, kAuth);
  EXPECT_EQ(rev(lone, "refs/heads/main").size(), 40u);
  for (const auto& line : quiet.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("push"))) << line;
}

TEST_F(PreparationTest, CreateAndPushBranchForTheCurrentAnExistingAndAMissingBranch) {
  serve_empty_remote();
  work_ = path("work");
  init_repo(work_);
  const auto first = commit_file(work_, "a.txt", "a\n");
  git(work_, {"remote", "add", "origin", server_->url("repo.git")});

  // The checked-out branch: an ordinary push.
  create_and_push_branch(work_, "main", std::nullopt);
  EXPECT_EQ(rev(remote_, "refs/heads/main"), first);

  // A missing branch is made at HEAD's commit; the checkout stays on main.
  const auto second = commit_file(work_, "b.txt", "b\n");
  create_and_push_branch(work_, "feature", std::nullopt);
  EXPECT_EQ(rev(work_, "refs/heads/feature"), second);
  EXPECT_EQ(rev(remote_, "refs/heads/feature"), second);
  EXPECT_EQ(git(work_, {"symbolic-ref", "HEAD"}), "refs/heads/main");

  // An existing branch, not checked out, rewritten locally: forced under the lease of its
  // tracking ref, so it replaces what this clone last saw...
  git(work_, {"branch", "-f", "feature", first});
  create_and_push_branch(work_, "feature", std::nullopt);
  EXPECT_EQ(rev(remote_, "refs/heads/feature"), first);
  // ...but not what another clone pushed since.
  auto other = path("other");
  git(path(""), {"clone", "-q", "-b", "feature", server_->url("repo.git"), other.string()});
  const auto theirs = commit_file(other, "c.txt", "c\n");
  git(other, {"push", "-q", "origin", "feature"});
  git(work_, {"branch", "-f", "feature", second});
  EXPECT_THAT(error_of([&] { create_and_push_branch(work_, "feature", std::nullopt); }),
              HasSubstr("Push rejected by remote: refs/heads/feature: stale info"));
  EXPECT_EQ(rev(remote_, "refs/heads/feature"), theirs);

  // The failures before any push.
  EXPECT_THAT(error_of([&] { create_and_push_branch(path("nowhere"), "x", std::nullopt); }),
              HasSubstr("Failed to open repo: "));
  auto unborn = path("unborn");
  stdfs::create_directories(unborn);
  git(unborn, {"init", "-q", "-b", "main"});
  EXPECT_THAT(error_of([&] { create_and_push_branch(unborn, "x", std::nullopt); }),
              HasSubstr("Failed to get HEAD commit: "));
  EXPECT_THAT(error_of([&] { create_and_push_branch(work_, "bad..name", std::nullopt); }),
              HasSubstr("Failed to create branch 'bad..name': "));
}

TEST_F(PreparationTest, ImportSettingsReachTheConfigurationBranchAsOneDocument) {
  work_ = path("work");
  init_repo(work_);
  commit_file(work_, "a.txt", "a\n");
  auto load = [&] {
    GitService svc = GitService::open(work_.string());
    auto text = svc.read_file_from_ref("refs/heads/vornelith/config", ".vorn/project.yaml");
    return project_config::parse_project_config_yaml(text.value_or(""));
  };

  ImportConfigSettings settings;
  settings.development_branch = "develop";
  settings.startup_commands = std::vector<CommandSpec>{{"dev", "npm run dev", true}};
  settings.init_commands = std::vector<CommandSpec>{{"install", "npm ci", false}};
  save_import_config(work_, settings);
  auto doc = load();
  ASSERT_TRUE(doc.git);
  EXPECT_EQ(doc.git->development_branch, "develop");
  EXPECT_EQ(doc.git->production_branch, std::nullopt);
  ASSERT_TRUE(doc.git->branch_strategies);
  EXPECT_EQ(doc.git->branch_strategies->profiles, project_config::default_branch_strategy_profiles());
  ASSERT_EQ(doc.commands.size(), 2u);
  EXPECT_EQ(doc.commands[0], (project_config::ProjectConfigCommand{"dev", "npm run dev", "startup", true}));
  EXPECT_EQ(doc.commands[1], (project_config::ProjectConfigCommand{"install", "npm ci", "init", false}));
  EXPECT_EQ(git(work_, {"log", "--format=%s", "vornelith/config"}), "Save import config");

  // A production branch alone keeps the development branch; no commands keep the commands.
  ImportConfigSettings prod;
  prod.production_branch = "release";
  save_import_config(work_, prod);
  doc = load();
  EXPECT_EQ(doc.git->development_branch, "develop");
  EXPECT_EQ(doc.git->production_branch, "release");
  EXPECT_EQ(doc.commands.size(), 2u);
  // Given commands replace the previous ones.
  ImportConfigSettings cmds;
  cmds.init_commands = std::vector<CommandSpec>{{"setup", "make", false}};
  save_import_config(work_, cmds);
  doc = load();
  ASSERT_EQ(doc.commands.size(), 1u);
  EXPECT_EQ(doc.commands[0].name, "setup");
  // Nothing is pushed: the branch is local only.
  EXPECT_EQ(rev(work_, "refs/remotes/origin/vornelith/config"), "(none)");

  // A command spec reads from an object or an array; a missing key is named.
  EXPECT_EQ(codec::from_json_text<CommandSpec>(R"(["a","b",true])"), (CommandSpec{"a", "b", true}));
  try {
    codec::from_json_text<CommandSpec>(R"({"name":"a","command":"b"})");
    ADD_FAILURE() << "a command without `shared` was read";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("missing field `shared`"));
  }
}

}  // namespace
}  // namespace vornelith::projects
