#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "environment/git_config_includes.hpp"
#include "environment/git_service.hpp"
#include "environment/repository_pool.hpp"
#include "git_fixture.hpp"

namespace vornelith::environment {
namespace {

using testing::git;

class RepositoryPoolTest : public testing::GitTest {
 protected:
  // Files written just before an open keep the repository from being kept: let them settle.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

  // The status through a repository taken from the pool, then given back.
  static size_t changed_files(const std::filesystem::path& repo) {
    auto taken = repository_pool().take(repo.string());
    GitService git(std::move(taken.repo));
    const size_t n = git.status_with_base(std::nullopt).files.size();
    taken.repo = std::move(git).take_repository();
    repository_pool().give_back(repo.string(), std::move(taken));
    return n;
  }
  // The changed paths of the status through the pool and through a fresh opening.
  static std::pair<std::vector<std::string>, std::vector<std::string>> pooled_and_fresh(const std::filesystem::path& repo) {
    const auto paths = [](GitService& git) {
      std::vector<std::string> out;
      for (const auto& f : git.status_with_base(std::nullopt).files) out.push_back(f.path);
      return out;
    };
    auto taken = repository_pool().take(repo.string());
    GitService pooled(std::move(taken.repo));
    auto from_pool = paths(pooled);
    taken.repo = std::move(pooled).take_repository();
    repository_pool().give_back(repo.string(), std::move(taken));
    GitService fresh = GitService::open(repo.string());
    return {from_pool, paths(fresh)};
  }
};

TEST_F(RepositoryPoolTest, KeptWhileUnchangedReopenedWhenItsFilesChange) {
  auto repo = init_repo();
  write(repo, "tool.sh", "echo\n");
  commit_all(repo, "init");
  settle();
  auto first = repository_pool().take(repo.string());
  ASSERT_TRUE(first.repo);
  const git_repository* kept = first.repo.get();
  repository_pool().give_back(repo.string(), std::move(first));
  auto again = repository_pool().take(repo.string());
  EXPECT_EQ(again.repo.get(), kept);
  repository_pool().give_back(repo.string(), std::move(again));

  // A value libgit2 holds from its configuration: the mode change counts until the setting is
  // turned off, and a kept repository must not go on counting it.
  std::filesystem::permissions(repo / "tool.sh", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  settle();
  EXPECT_EQ(changed_files(repo), 1u);
  git(repo, {"config", "core.filemode", "false"});
  settle();
  EXPECT_EQ(changed_files(repo), 0u);
}

// core.excludesFile is read once in a repository's life: wherever in the chain of included
// configuration files it is set, a change there must bring a new opening, so the status through the
// pool stays the status a fresh opening gives.
TEST_F(RepositoryPoolTest, AChangeInAnyIncludedConfigurationFileReopens) {
  const std::filesystem::path home = home_.home();
  write(home, "ignore-none", "nothing.txt\n");
  write(home, "ignore-log", "*.log\n");
  const std::string excludes = "[core]\n\texcludesFile = " + (home / "ignore-none").string() + "\n";
  struct Case {
    std::string name;
    std::string gitconfig;                                   // ~/.gitconfig
    std::vector<std::pair<std::string, std::string>> files;  // beneath the home
    std::string changed;                                     // the file that sets the excludes file
  };
  const std::vector<Case> cases = {
      {"global", excludes, {}, ".gitconfig"},
      {"relative", "[include]\n\tpath = conf/main.config\n", {{"conf/main.config", excludes}}, "conf/main.config"},
      {"nested-home",
       "[include]\n\tpath = conf/main.config\n",
       {{"conf/main.config", "[include]\n\tpath = ~/deep/inner.config\n"}, {"deep/inner.config", excludes}},
       "deep/inner.config"},
      // A relative include is read from the including file's directory, not the home.
      {"nested-relative",
       "[include]\n\tpath = conf/main.config\n",
       {{"conf/main.config", "[Include]\n\tPATH = deep/inner.config\n"}, {"conf/deep/inner.config", excludes}},
       "conf/deep/inner.config"},
      {"on-branch",
       "[includeIf \"onbranch:main\"]\n\tpath = conf/branch.config\n",
       {{"conf/branch.config", excludes}},
       "conf/branch.config"},
      {"git-dir",
       "[includeIf \"gitdir:" + (std::filesystem::canonical(tmp_.path()) / "git-dir").string() + "/\"]\n\tpath = \"conf/odd name.config\" ; quoted\n",
       {{"conf/odd name.config", excludes}},
       "conf/odd name.config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home / "conf");
    std::filesystem::remove_all(home / "deep");
    write(home, ".gitconfig", c.gitconfig);
    for (const auto& [rel, text] : c.files) write(home, rel, text);
    auto repo = init_repo(c.name);
    write(repo, "a.txt", "a\n");
    commit_all(repo, "init");
    write(repo, "new.log", "log\n");
    settle();
    auto [pooled, fresh] = pooled_and_fresh(repo);
    EXPECT_EQ(pooled, std::vector<std::string>{"new.log"});
    EXPECT_EQ(pooled, fresh);

    const std::string text = testing::read_text(home / c.changed);
    const size_t at = text.find("ignore-none");
    ASSERT_NE(at, std::string::npos);
    write(home, c.changed, text.substr(0, at) + "ignore-log" + text.substr(at + 11));
    settle();
    std::tie(pooled, fresh) = pooled_and_fresh(repo);
    EXPECT_EQ(fresh, std::vector<std::string>{});
    EXPECT_EQ(pooled, fresh);
  }
}

// An included file the pool cannot read as git does, even one no condition applies to today, can
// hide another include: a repository opened with it is used once, not kept.
TEST_F(RepositoryPoolTest, AConfigurationItCannotFollowKeepsNothing) {
  auto repo = init_repo();
  write(repo, "a.txt", "a\n");
  commit_all(repo, "init");
  const std::filesystem::path home = home_.home();
  write(home, ".gitconfig", "[includeIf \"gitdir:/nowhere/\"]\n\tpath = conf/other.config\n");
  for (const std::string& other : {std::string("[core\n"), std::string("[core]\n\tx = \"open\n"),
                                   "[core]\n\tx = " + std::string(1 << 20, 'a') + "\n"}) {
    SCOPED_TRACE(other.substr(0, 20));
    write(home, "conf/other.config", other);
    settle();
    auto taken = repository_pool().take(repo.string());
    EXPECT_TRUE(taken.repo);
    EXPECT_FALSE(taken.stamps);
  }
  write(home, "conf/other.config", "[core]\n\tx = y\n");
  settle();
  EXPECT_TRUE(repository_pool().take(repo.string()).stamps);
}

TEST(GitConfigIncludesTest, IncludeValuesAsGitReadsThem) {
  using git_config_includes::include_values;
  using V = std::vector<std::string>;
  const std::vector<std::pair<std::string, std::optional<V>>> cases = {
      {"", V{}},
      {"[core]\n\tbare = false\n", V{}},
      {"[include]\n\tpath = a.config\n[include]\npath=b\n", V{"a.config", "b"}},
      {"\xEF\xBB\xBF[INCLUDE] Path = x ; comment\r\n", V{"x"}},
      {"[includeIf \"gitdir:~/w/\"]\n  path = \"with space\" # c\n", V{"with space"}},
      {"[includeIf \"onbranch:a\\\"b\"]\n  path = a\\\\b\\tc\n", V{"a\\b\tc"}},
      {"[include]\n\tpath = one\\\n two\n", V{"one two"}},
      {"[includeif \"x\"]\n\tpath = inner  spaced   \n", V{"inner  spaced"}},
      // Not includes: another section, a subsection of include, a different key.
      {"[core]\n\tpath = no\n[include \"sub\"]\n\tpath = no\n[includeIf \"c\"]\n\tpaths = no\n", V{}},
      {"[include]\n\tpath = last", V{"last"}},
      // What git refuses.
      {"[include]\n\tpath\n", std::nullopt},
      {"[include\n\tpath = a\n", std::nullopt},
      {"[include]\n\tpath = \"open\n", std::nullopt},
      {"[include]\n\tpath = bad\\q\n", std::nullopt},
      {"[include]\n\t1path = a\n", std::nullopt},
      {"path = before any section\n", std::nullopt},
      {"[include]\n\tpath : a\n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(include_values(text), expected) << text;
}

TEST(GitConfigIncludesTest, TargetsAsGitAndLibgit2FindThem) {
  using git_config_includes::include_targets;
  git_config_includes::Homes homes{"/home/me", "/libgit2/home", [](const std::string& user) {
                                     return user == "ann" ? std::optional<std::string>("/home/ann") : std::nullopt;
                                   }};
  using V = std::vector<std::string>;
  const std::vector<std::pair<std::string, V>> cases = {
      {"inc.config", V{"/etc/conf/inc.config"}},
      {"../up/inc.config", V{"/etc/conf/../up/inc.config"}},
      {"/abs/inc.config", V{"/abs/inc.config"}},
      {"~/inc.config", V{"/home/me/inc.config", "/libgit2/home/inc.config"}},
      {"~ann/inc.config", V{"/home/ann/inc.config", "/etc/conf/~ann/inc.config"}},
      {"~nobody/inc.config", V{"/etc/conf/~nobody/inc.config"}},
      {"", V{}},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(include_targets(value, "/etc/conf/main.config", homes), expected) << value;
  homes.git_home = homes.libgit2_home = "/same";
  EXPECT_EQ(include_targets("~/x", "/etc/c", homes), V{"/same/x"});
}

TEST_F(RepositoryPoolTest, AnotherRepositoryAtThePathIsOpenedAfresh) {
  auto repo = init_repo();
  write(repo, "a.txt", "a\n");
  const std::string before = commit_all(repo, "first");
  settle();
  auto taken = repository_pool().take(repo.string());
  repository_pool().give_back(repo.string(), std::move(taken));

  std::filesystem::remove_all(repo);
  repo = init_repo();
  write(repo, "b.txt", "b\n");
  const std::string after = commit_all(repo, "second");
  ASSERT_NE(before, after);
  settle();
  auto fresh = repository_pool().take(repo.string());
  GitService git(std::move(fresh.repo));
  EXPECT_EQ(git.head_oid(), after);
}

TEST_F(RepositoryPoolTest, NoRepositoryIsAnError) {
  EXPECT_THROW(repository_pool().take((tmp_ / "missing").string()), Error);
}

}  // namespace
}  // namespace vornelith::environment
