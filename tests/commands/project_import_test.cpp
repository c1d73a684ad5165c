// Import of a folder and creation of a new project, through the commands, with a forge that hands
// out local bare repositories.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "db/database.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"
#include "support/http_server.hpp"
#include "repository_fixture.hpp"

namespace vornelith::commands {
namespace {

namespace stdfs = std::filesystem;
using environment::testing::git;
using environment::testing::git_status_code;
using environment::testing::write_text;

// A forge on 127.0.0.1 answering GitHub's repository creation with a local bare repository at
// tmp/forge/<owner>/<name>.git, owner "me" for the account's own ones.
class ImportTest : public testing::RepositoryTest {
 protected:
  ImportTest()
      : forge_([this](const vornelith::testing::HttpExchange& ex) { return answer_creation(ex); }),
        endpoints_(aimed_at_forge()) {
    http::ClientConfig config;
    config.allow_plain_http_to_loopback = true;
    http::set_api_client(std::make_shared<http::Client>(config));
  }
  ~ImportTest() override { http::set_api_client(nullptr); }

  issues::TrackerEndpoints aimed_at_forge() const {
    issues::TrackerEndpoints e;
    e.github_public_host = "github.com";
    e.github_api = forge_.url();
    return e;
  }

  vornelith::testing::HttpReply answer_creation(const vornelith::testing::HttpExchange& ex) {
    std::string owner;
    if (ex.method == "POST" && ex.target == "/user/repos") owner = "me";
    else if (ex.method == "POST" && ex.target.starts_with("/orgs/") && ex.target.ends_with("/repos"))
      owner = ex.target.substr(6, ex.target.size() - 12);
    else return {404, {}, R"({"message":"Not Found"})"};
    const Json body = Json::parse(ex.body);
    const std::string name = body["name"].get<std::string>();
    const stdfs::path dir = tmp_ / "forge" / owner / (name + ".git");
    environment::testing::init_repo(dir, true);
    std::lock_guard lock(mutex_);
    ++forge_calls_;
    last_request_ = body;
    Json repo = {{"full_name", full_name_override_.value_or(owner + "/" + name)},
                 {"name", name},
                 {"clone_url", dir.string()},
                 {"private", body["private"]},
                 {"updated_at", "2024-01-01T00:00:00Z"},
                 {"owner", {{"login", owner}}}};
    return {201, {{"Content-Type", "application/json"}}, repo.dump()};
  }
  int forge_calls() {
    std::lock_guard lock(mutex_);
    return forge_calls_;
  }
  std::optional<Json> last_request() {
    std::lock_guard lock(mutex_);
    return last_request_;
  }

  // The import-progress stages and other event names, in order.
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : desktop_->take())
      out.push_back(name == "import:progress" ? payload["stage"].get<std::string>() : name);
    return out;
  }
  // A committed repository at tmp/<name> with origin a bare repository at tmp/<name>-origin.git.
  stdfs::path repo_with_origin(const std::string& name) {
    const stdfs::path dir = tmp_ / name;
    environment::testing::init_repo(dir);
    write_text(dir / "a.txt", "a\n");
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "a"});
    const stdfs::path origin = tmp_ / (name + "-origin.git");
    environment::testing::init_repo(origin, true);
    git(dir, {"remote", "add", "origin", origin.string()});
    return dir;
  }
  bool is_bare(const stdfs::path& dir) { return git(dir, {"rev-parse", "--is-bare-repository"}) == "true"; }
  bool has_ref(const stdfs::path& repo, const std::string& ref) {
    return git_status_code(repo, {"rev-parse", "--verify", "-q", ref}) == 0;
  }
  Json import(Json request) { return call("import_project", {{"request", request}}); }
  std::string import_error(Json request) { return error_of("import_project", {{"request", request}}); }

  std::mutex mutex_;
  int forge_calls_ = 0;
  std::optional<Json> last_request_;
  std::optional<std::string> full_name_override_;
  vornelith::testing::LoopbackHttpServer forge_;
  issues::ScopedTrackerEndpoints endpoints_;
};

TEST_F(ImportTest, ACleanRepositoryWithOriginIsPushedConvertedAndRegistered) {
  const stdfs::path dir = repo_with_origin("app");
  Json project = import({{"path", dir.string()},
                         {"development_branch", "develop"},
                         {"startup_commands", Json::array({{{"name", "dev"}, {"command", "npm run dev"}, {"shared", true}}})}});
  EXPECT_EQ(stages(), (std::vector<std::string>{"pushing", "converting", "registering", "projects:created"}));
  EXPECT_EQ(project["name"], "app");
  EXPECT_EQ(project["path"], dir.string());
  EXPECT_EQ(project["source"], "cloned");
  EXPECT_EQ(project["clone_url"], (tmp_ / "app-origin.git").string());
  EXPECT_TRUE(is_bare(dir));
  EXPECT_FALSE(stdfs::exists(dir / "a.txt"));
  const stdfs::path origin = tmp_ / "app-origin.git";
  EXPECT_TRUE(has_ref(origin, "refs/heads/main"));
  EXPECT_TRUE(has_ref(origin, "refs/heads/develop"));
  const std::string doc = git(dir, {"show", "vornelith/config:.vorn/project.yaml"});
  EXPECT_NE(doc.find("development_branch: develop"), std::string::npos) << doc;
  EXPECT_NE(doc.find("npm run dev"), std::string::npos) << doc;
  EXPECT_EQ(forge_calls(), 0);
}

TEST_F(ImportTest, AnEmptyFolderNeedsAnAccountAndThenGetsTheForgesRepositoryAsOrigin) {
  const stdfs::path dir = tmp_ / "fresh";
  stdfs::create_directories(dir);
  EXPECT_EQ(import_error({{"path", dir.string()}}),
            "Invalid operation: A connected account is required to import a project");
  EXPECT_EQ(stages(), (std::vector<std::string>{"initializing_git", "initial_commit"}));
  EXPECT_EQ(git(dir, {"log", "--format=%s", "HEAD"}), "Initial commit");
  EXPECT_EQ(git(dir, {"ls-tree", "--name-only", "HEAD"}), ".gitignore");
  EXPECT_EQ(git(dir, {"status", "--porcelain"}), "");
  EXPECT_TRUE(db::list_projects(*db_).empty());

  add_account("acc", "github.com", "github");
  Json project = import({{"path", dir.string()}, {"token_id", "acc"}});
  EXPECT_EQ(stages(), (std::vector<std::string>{"creating_repository", "pushing", "converting", "registering",
                                                "projects:created"}));
  // Created as the account's own private repository.
  ASSERT_TRUE(last_request());
  EXPECT_EQ(last_request()->dump(), R"({"name":"fresh","private":true,"auto_init":false})");
  EXPECT_EQ(forge_.exchanges().back().target, "/user/repos");
  EXPECT_EQ(forge_.exchanges().back().header("Authorization"), "Bearer tok-123");
  const stdfs::path remote = tmp_ / "forge" / "me" / "fresh.git";
  EXPECT_EQ(project["clone_url"], remote.string());
  EXPECT_EQ(project["forge_token_id"], "acc");
  EXPECT_EQ(git(dir, {"remote", "get-url", "origin"}), remote.string());
  EXPECT_EQ(git(remote, {"log", "--format=%s", git(dir, {"symbolic-ref", "--short", "HEAD"})}), "Initial commit");
  EXPECT_TRUE(is_bare(dir));

  // Imported again with the account: the registered project is reused and updated.
  add_account("acc2", "github.com", "github");
  Json again = import({{"path", dir.string()}, {"token_id", "acc2"}});
  EXPECT_EQ(again["id"], project["id"]);
  EXPECT_EQ(again["forge_token_id"], "acc2");
  EXPECT_EQ(stages(), (std::vector<std::string>{"pushing", "converting", "registering", "projects:updated"}));
  EXPECT_EQ(db::list_projects(*db_).size(), 1u);
}

TEST_F(ImportTest, AFailedSettingsSaveKeepsTheRowWithoutCreatedEvent) {
  const stdfs::path dir = repo_with_origin("broken");
  // A branch "vornelith" leaves no room for the configuration branch "vornelith/config".
  git(dir, {"branch", "vornelith"});
  const std::string error = import_error({{"path", dir.string()}});
  EXPECT_NE(error, "(no error)");
  EXPECT_EQ(stages(), (std::vector<std::string>{"pushing", "converting", "registering"}));
  EXPECT_EQ(db::list_projects(*db_).size(), 1u);
}

TEST_F(ImportTest, UncommittedWorkAndBadBranchNamesAreRefusedWithNothingMade) {
  const std::string refusal =
      "Invalid operation: The folder has uncommitted or untracked files; commit or remove them before importing.";
  const stdfs::path dirty = repo_with_origin("dirty");
  write_text(dirty / "a.txt", "changed\n");
  EXPECT_EQ(import_error({{"path", dirty.string()}}), refusal);
  const stdfs::path untracked = repo_with_origin("untracked");
  write_text(untracked / "new.txt", "n");
  EXPECT_EQ(import_error({{"path", untracked.string()}}), refusal);
  const stdfs::path plain = tmp_ / "plain";
  write_text(plain / "notes.txt", "n");
  EXPECT_EQ(import_error({{"path", plain.string()}, {"token_id", "acc"}}), refusal);
  EXPECT_FALSE(stdfs::exists(plain / ".git"));

  const stdfs::path clean = repo_with_origin("clean");
  for (const char* key : {"development_branch", "production_branch"}) {
    for (const char* bad : {"-x", "a..b", "has space", ""}) {
      const std::string error = import_error({{"path", clean.string()}, {key, bad}});
      EXPECT_EQ(error.rfind(std::string("Invalid operation: ") + key + " is not a valid branch name", 0), 0u) << error;
    }
  }
  for (const auto& dir : {dirty, untracked, clean}) {
    EXPECT_FALSE(is_bare(dir));
    EXPECT_FALSE(has_ref(tmp_ / (dir.filename().string() + "-origin.git"), "refs/heads/main"));
  }
  EXPECT_TRUE(stages().empty());
  EXPECT_TRUE(db::list_projects(*db_).empty());
  EXPECT_EQ(forge_calls(), 0);
}

class CreateTest : public ImportTest {
 protected:
  Json create(Json request) { return call("create_new_project", {{"request", request}}); }
  std::string create_error(Json request) { return error_of("create_new_project", {{"request", request}}); }
  Json request(const std::string& name) {
    return {{"token_id", "acc"}, {"repo_name", name}, {"is_personal", true}, {"private", false}};
  }
};

TEST_F(CreateTest, CreationMakesTheBareRepositoryPushesAndRegisters) {
  add_account("acc", "github.com", "github");
  Json req = request("newapp");
  req["development_branch"] = "develop";
  req["production_branch"] = "main";
  Json project = create(req);
  EXPECT_EQ(stages(), (std::vector<std::string>{"creating_repository", "initializing_git", "initial_commit", "pushing",
                                                "registering", "projects:created"}));
  const stdfs::path local = clone_dir_ / "me" / "newapp";
  const stdfs::path remote = tmp_ / "forge" / "me" / "newapp.git";
  EXPECT_EQ(project["path"], local.string());
  EXPECT_EQ(project["name"], "newapp");
  EXPECT_EQ(project["clone_url"], remote.string());
  EXPECT_EQ(project["forge_token_id"], "acc");
  EXPECT_TRUE(is_bare(local));
  EXPECT_EQ(git(local, {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(git(local, {"log", "--format=%s", "main"}), "Initial commit");
  EXPECT_EQ(git(local, {"ls-tree", "-l", "main"}).find(".gitignore") != std::string::npos, true);
  EXPECT_EQ(git(local, {"cat-file", "-s", "main:.gitignore"}), "0");
  EXPECT_EQ(git(remote, {"rev-parse", "main"}), git(local, {"rev-parse", "main"}));
  EXPECT_EQ(git(remote, {"rev-parse", "develop"}), git(local, {"rev-parse", "main"}));
  EXPECT_NE(git(local, {"show", "vornelith/config:.vorn/project.yaml"}).find("development_branch: develop"),
            std::string::npos);
  ASSERT_TRUE(last_request());
  EXPECT_EQ((*last_request())["private"], false);

  // The same location again.
  EXPECT_EQ(create_error(request("newapp")), "Invalid operation: Directory already exists: " + local.string());
}

TEST_F(CreateTest, NamesThatLeaveTheCloneDirectoryAreRefused) {
  add_account("acc", "github.com", "github");
  EXPECT_EQ(create_error(request("../x")).rfind("Invalid operation: repo_name must be one folder name", 0), 0u);
  EXPECT_EQ(forge_calls(), 0);
  full_name_override_ = "a/../b";
  EXPECT_EQ(create_error(request("b")).rfind("Invalid operation: owner must be one folder name", 0), 0u);
  EXPECT_FALSE(stdfs::exists(clone_dir_));
  Json bad_branch = request("c");
  bad_branch["development_branch"] = "-x";
  EXPECT_EQ(create_error(bad_branch),
            "Invalid operation: development_branch is not a valid branch name: -x");
  EXPECT_EQ(forge_calls(), 1);
  EXPECT_TRUE(db::list_projects(*db_).empty());
}

}  // namespace
}  // namespace vornelith::commands
