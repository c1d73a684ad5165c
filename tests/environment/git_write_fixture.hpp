#pragma once
// Real repositories for the git service's writing operations: made and inspected with the git
// program, in a temp dir, under a hermetic home (no user or system git configuration).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::environment::testing {

namespace stdfs = std::filesystem;

// git(dir, args) of git_fixture.hpp runs git with the identity and settings GitWriteTest puts in
// the environment. This one returns (exit code, stdout + stderr), for commands expected to fail.
std::pair<int, std::string> git_status_of(const stdfs::path& dir, const std::vector<std::string>& args);

// Writes a file (parents created) and commits everything with `message`; returns the commit id.
std::string commit_file(const stdfs::path& repo, const std::string& path, const std::string& content,
                        const std::string& message = "change");
// Writes an executable shell script.
stdfs::path write_script(const stdfs::path& path, const std::string& body);
// Waits (bounded) until a file exists.
bool await_file(const stdfs::path& path);

// A hermetic home (with a fixed identity, "main" as the first branch and file:// allowed for
// the git program), a temp dir, and the usual triangle: a bare "remote", a working clone "work"
// with one commit on main pushed to it.
class GitWriteTest : public ::testing::Test {
 protected:
  GitWriteTest();
  stdfs::path path(const std::string& rel) const { return dir_.path() / rel; }
  // Makes remote.git (bare) and work (a clone with README on main, pushed).
  void make_remote_and_clone();

  vornelith::testing::HermeticHome home_;
  vornelith::testing::ScopedEnv env_;
  vornelith::testing::TempDir dir_;
  stdfs::path remote_;
  stdfs::path work_;
};

}  // namespace vornelith::environment::testing
