#pragma once
// Tiny real repositories for the git service's tests: made with the git program, in a hermetic
// home whose global and system configuration libgit2 and git both leave alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vornelith::environment::testing {

namespace stdfs = std::filesystem;

// Runs git in `dir`; a failure fails the test with git's output. Returns standard output with
// the final line end removed.
std::string git(const stdfs::path& dir, const std::vector<std::string>& args);
// Same, but answers the exit code and leaves failure to the caller.
int git_status_code(const stdfs::path& dir, const std::vector<std::string>& args);

// libgit2 looks for the global, XDG and system configuration once per process: points it at
// `home` (a test's hermetic home) again.
void isolate_libgit2_config(const stdfs::path& home);
// A new repository with branch "main" and the identity in its own configuration.
void init_repo(const stdfs::path& dir, bool bare = false);
// Writes a file (parents created) / reads a whole file.
void write_text(const stdfs::path& path, const std::string& content);
std::string read_text(const stdfs::path& path);
// The message of the Error that `fn` throws; "(no error)" when it throws none.
std::string error_of(const std::function<void()>& fn);

class GitTest : public ::testing::Test {
 protected:
  GitTest();
  ~GitTest() override;

  // A new repository (branch main, its own user.name/user.email) at tmp/<name>.
  stdfs::path init_repo(const std::string& name = "repo", bool bare = false);
  // Writes a file (parents created).
  void write(const stdfs::path& repo, const std::string& rel, const std::string& content);
  // `git add -A` and commit; returns the new HEAD id.
  std::string commit_all(const stdfs::path& repo, const std::string& message);
  std::string head(const stdfs::path& repo) { return git(repo, {"rev-parse", "HEAD"}); }

  vornelith::testing::HermeticHome home_;
  vornelith::testing::TempDir tmp_;
};

}  // namespace vornelith::environment::testing
