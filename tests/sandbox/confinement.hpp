#pragma once
// Helpers of the tests that confine a real process: whether this kernel has Landlock, a scratch
// directory that no default rule covers, and running code in a confined child.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/subprocess.hpp"
#include "sandbox/env.hpp"
#include "sandbox/landlock.hpp"
#include "support/outside_sandbox.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing {

// The kernel's Landlock ABI version, or 0 when it has none (or it is disabled).
long kernel_landlock_abi();

// The launcher program under test.
std::filesystem::path launcher_program();

// Gives `file` mode 0600 (what the launcher asks of a profile) and returns its path.
std::string private_file(const std::filesystem::path& file);

// The agent's object directories made as the launch makes them (its own, the session's in the
// store, the store's shared view); returns what GIT_ALTERNATE_OBJECT_DIRECTORIES then names.
std::string prepare_agent_objects(const sandbox::env::ObjectDirs& dirs);

// A private directory outside everything the launcher opens to all agents (see OutsideSandboxDir),
// also TMPDIR, so that what is not granted there is really refused. Tests that derive from it
// are skipped when the kernel has no Landlock, and fail when no such place can be found.
class ConfinedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const std::filesystem::path& dir() const { return scratch_->path(); }
  std::filesystem::path write(const std::string& rel, const std::string& content) const {
    return scratch_->write(rel, content);
  }
  // A profile file as the launcher accepts it: the user's own, mode 0600.
  std::string write_profile(const std::string& rel, const std::string& json) const {
    return private_file(write(rel, json));
  }
  long abi() const { return abi_; }
  // A bare repository at `bare` (relative: below dir()) with one commit on "main"; false when git
  // failed.
  bool make_bare_repo(const std::filesystem::path& bare) const;

 private:
  ScopedEnv env_;
  std::optional<OutsideSandboxDir> scratch_;
  long abi_ = 0;
};

// The `git` program run in `cwd`.
ProcessResult run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args);

// Runs `body` in a child process restricted by `plan` and returns what the body returned; 100 when
// the restriction was not enforced, 101 when it failed, -1 when the child did not exit normally.
int run_confined(const sandbox::landlock::RulePlan& plan, const std::function<int()>& body);

// What a confined operation met: 0 when it worked, 13 (EACCES) when refused, else errno.
int errno_of(int result);

}  // namespace vornelith::testing
