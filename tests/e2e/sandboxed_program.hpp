#pragma once
// The set-up every sandbox road of the started program shares, for a suite over kSandboxModes:
// a directory no sandboxed agent reaches (TMPDIR for the test, so that nothing the test or the
// program makes lands where every agent may look), the origin there, and a device set to the
// test's mode whose git configuration reaches the origin. A test adds what is its own (settings,
// files in the device's HOME, further origins) and calls start().
//
//   class MyRoad : public SandboxedProgramTest {};
//   TEST_P(MyRoad, ...) { start(); Project project = set_up_project(device, origin, ...); ... }
//   INSTANTIATE_TEST_SUITE_P(BothModes, MyRoad, ::testing::ValuesIn(kSandboxModes),
//                            [](const auto& info) { return sandbox_mode_name(info.param); });

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "support/outside_sandbox.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {

// An agent script running each command, its output then "RC=<its exit code>=", then `done`.
std::string commands_script(const std::vector<std::string>& commands, const std::string& done);
// The exit code shown after the line "== <command>" of `screen`; "" when it is not there.
std::string exit_code_of(const std::string& screen, const std::string& command);
// `key`'s terminal (a session's agent, or its shell terminal with "::shell:") running `script` in
// `cwd`, started without the sandboxed flag; its screen once `marker` showed (nothing, the test
// failed, when it never did).
std::optional<std::string> run_terminal(Remote& remote, const std::string& key, const std::filesystem::path& script,
                                        const std::filesystem::path& cwd, const std::string& marker);

class SandboxedProgramTest : public ::testing::TestWithParam<SandboxMode> {
 protected:
  // `landlock_for`, when given, ends the failure of a suite that cannot run on a kernel without
  // Landlock ("this kernel has no Landlock: <landlock_for>"), checked before anything else.
  explicit SandboxedProgramTest(std::string landlock_for = "") : landlock_for_(std::move(landlock_for)) {}

  // Fails the test (ASSERT), saying why, where it cannot run: no Landlock when the suite needs
  // it, no directory outside the sandbox's grants, no namespaces for that mode. Its body then
  // does not run.
  void SetUp() override;
  // Starts the program and checks that it runs in the test's mode.
  void start();

  OutsideSandboxDir dir;

 private:
  std::string landlock_for_;
  // The device's HOME when `dir` could not be made: the test fails in SetUp and never starts it.
  std::unique_ptr<TempDir> no_outside_ = dir ? nullptr : std::make_unique<TempDir>();

 protected:
  ScopedEnv env;
  Origin origin;
  Device device{no_outside_ ? no_outside_->path() / "device" : dir / "device"};
};

}  // namespace vornelith::testing::e2e
