#pragma once
// Real repositories for the session store's tests: bare repositories and commits made with
// libgit2, and the git program run with an argument vector.

#include <git2.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "common/subprocess.hpp"
#include "environment/git2.hpp"
#include "environment/store_objects.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "support/temp_dir.hpp"

// Equality and printing of object ids for test expectations.
inline bool operator==(const git_oid& a, const git_oid& b) { return git_oid_equal(&a, &b) != 0; }
inline void PrintTo(const git_oid& id, std::ostream* os) { *os << vornelith::environment::oid_to_hex(id); }

namespace vornelith::testing {

using environment::RepoPtr;

RepoPtr init_repo(const std::filesystem::path& path, bool bare);

// A tree holding the files (paths with "/" make sub-trees).
git_oid make_tree(git_repository* repo, const std::map<std::string, std::string>& files);
// A commit of those files with the given parents; moves `ref` when given.
git_oid make_commit(git_repository* repo, const std::map<std::string, std::string>& files,
                    const std::vector<git_oid>& parents = {}, const std::optional<std::string>& ref = std::nullopt,
                    const std::string& message = "test commit");

// The same with the author and committer time given (seconds since the epoch).
git_oid make_commit_at(git_repository* repo, int64_t time, const std::map<std::string, std::string>& files,
                       const std::vector<git_oid>& parents = {}, const std::string& message = "test commit");
// A tree object written as bytes, so it can hold names libgit2's builders refuse ("..", ".git").
struct RawEntry {
  std::string mode;
  std::string name;
  git_oid id;
};
git_oid raw_tree(git_repository* repo, const std::vector<RawEntry>& entries);
git_oid blob(git_repository* repo, const std::string& content);

// Points a ref at an id, with force, whatever it pointed at.
void set_ref(git_repository* repo, const std::string& name, const git_oid& id);

// Files of a tree, recursively: path -> content.
std::map<std::string, std::string> tree_files(git_repository* repo, const git_tree* tree);
std::map<std::string, std::string> tree_files(git_repository* repo, const git_oid& tree);

// The files below a directory, recursively: relative path -> content.
std::map<std::string, std::string> dir_files(const std::filesystem::path& dir);

std::optional<git_oid> ref_target(git_repository* repo, const std::string& name);

// Runs git with the given arguments; VORNELITH_GIT_SHIM_INVOKED and friends can be set in env.
ProcessResult git(const std::vector<std::string>& args,
                  const std::map<std::string, std::optional<std::string>>& env = {},
                  const std::optional<std::filesystem::path>& cwd = std::nullopt);

// A session's bare store repository inside a hermetic home, and the places of the session's
// worktree and state directory (neither made).
class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bare = home.home() / ".vornelith/repos/acme/widget";
    repo = init_repo(bare, true);
    // The session's own objects have their directory from its creation on, as in the program;
    // the store opened again names it.
    environment::store_objects::ensure_session(std::filesystem::canonical(bare), sid);
    repo = init_repo(bare, true);
  }
  // The commit through `repo`, opened again first where that one misses it: a fresh opening names
  // the session directories made since (the one before is kept open for what it gave out).
  environment::CommitPtr commit(const git_oid& id) {
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo.get(), &id) != 0) {
      readers.push_back(std::move(repo));
      repo = init_repo(bare, true);
      EXPECT_EQ(git_commit_lookup(&c, repo.get(), &id), 0);
    }
    return environment::CommitPtr(c);
  }
  // The store's payload repository, opened (and made) as the program opens it.
  git_repository* payloads() {
    if (!payload_repo) payload_repo = ruzorivuv::vorn::open_payload_repository(repo.get());
    return payload_repo.get();
  }
  environment::CommitPtr payload_commit(const git_oid& id) {
    git_commit* c = nullptr;
    EXPECT_EQ(git_commit_lookup(&c, payloads(), &id), 0);
    return environment::CommitPtr(c);
  }

  HermeticHome home;
  std::filesystem::path bare;
  std::vector<RepoPtr> readers;
  RepoPtr repo;
  RepoPtr payload_repo;
  std::string sid = "0123456789abc";
  std::filesystem::path worktree = home.home() / ".vornelith/w" / sid;
  std::filesystem::path state = home.home() / ".vornelith/session-state" / sid;
};

}  // namespace vornelith::testing
