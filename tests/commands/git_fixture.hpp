#pragma once
// Command tests on real repositories: the command fixture (hermetic home, state, calls through
// the command table) with a fixed git identity and the git helpers of the git service's tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "environment/git_fixture.hpp"
#include "environment/git_write_fixture.hpp"
#include "support/command_fixture.hpp"

namespace vornelith::testing {

namespace stdfs = std::filesystem;
using environment::testing::commit_file;
using environment::testing::git;
using environment::testing::git_status_of;
using environment::testing::read_text;
using environment::testing::write_script;
using environment::testing::write_text;

class GitCommandTest : public CommandTest {
 protected:
  GitCommandTest() {
    for (const char* who : {"AUTHOR", "COMMITTER"}) {
      env_.set(std::string("GIT_") + who + "_NAME", "Test User");
      env_.set(std::string("GIT_") + who + "_EMAIL", "test@example.com");
    }
    env_.set("GIT_CONFIG_COUNT", "2");
    env_.set("GIT_CONFIG_KEY_0", "init.defaultBranch");
    env_.set("GIT_CONFIG_VALUE_0", "main");
    env_.set("GIT_CONFIG_KEY_1", "protocol.file.allow");
    env_.set("GIT_CONFIG_VALUE_1", "always");
    environment::testing::isolate_libgit2_config(home_.home());
  }
  stdfs::path path(const std::string& rel) const { return tmp_.path() / rel; }
  // A repository with its own identity and one commit of README.md on main.
  stdfs::path repo(const std::string& name) {
    auto dir = path(name);
    environment::testing::init_repo(dir);
    commit_file(dir, "README.md", "hello\n", "initial");
    return dir;
  }
  // A bare "<name>.git" that `work` pushes main to as origin.
  stdfs::path add_origin(const stdfs::path& work, const std::string& name = "remote") {
    auto bare = path(name + ".git");
    environment::testing::init_repo(bare, true);
    git(work, {"remote", "add", "origin", bare.string()});
    git(work, {"push", "-q", "-u", "origin", "main"});
    return bare;
  }
  std::string head(const stdfs::path& dir) { return git(dir, {"rev-parse", "HEAD"}); }
  // Call with {"path": dir} plus the given arguments.
  codec::Json on(const std::string& name, const stdfs::path& dir, codec::Json args = codec::Json::object()) {
    args["path"] = dir.string();
    return call(name, args);
  }
  std::string error_on(const std::string& name, const stdfs::path& dir, codec::Json args = codec::Json::object()) {
    args["path"] = dir.string();
    return error_of(name, args);
  }

  ScopedEnv env_;
};

}  // namespace vornelith::testing
