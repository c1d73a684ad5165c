#include "e2e/sandboxed_program.hpp"

#include "sandbox/landlock.hpp"

namespace vornelith::testing::e2e {

void SandboxedProgramTest::SetUp() {
  if (!landlock_for_.empty()) {
    ASSERT_GT(sandbox::landlock::query_kernel_abi(), 0) << "this kernel has no Landlock: " << landlock_for_;
  }
  ASSERT_TRUE(dir) << dir.why_not();
  env.set("TMPDIR", dir.path().string());
  origin = make_origin(dir.path());
  use_sandbox_mode(device, GetParam());
  device.add_git_config(origin.rewrite());
}

void SandboxedProgramTest::start() {
  device.start();
  expect_sandbox_mode(device, GetParam());
}

}  // namespace vornelith::testing::e2e
