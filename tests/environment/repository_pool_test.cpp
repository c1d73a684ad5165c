#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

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
