#include "confinement.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vornelith::testing {

namespace stdfs = std::filesystem;

long kernel_landlock_abi() {
  long v = sandbox::landlock::query_kernel_abi();
  return v > 0 ? v : 0;
}

stdfs::path launcher_program() { return VORNELITH_SANDBOX_BIN; }

void ConfinedTest::SetUp() {
  abi_ = kernel_landlock_abi();
  if (abi_ == 0) GTEST_SKIP() << "this kernel has no Landlock; confinement is not tested here";
  scratch_.emplace();
  if (!*scratch_) FAIL() << scratch_->why_not();
  env_.set("TMPDIR", scratch_->path().string());
}

std::string private_file(const stdfs::path& file) {
  stdfs::permissions(file, stdfs::perms::owner_read | stdfs::perms::owner_write);
  return file.string();
}

int run_confined(const sandbox::landlock::RulePlan& plan, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 0;
    try {
      code = sandbox::landlock::restrict_self(plan) == sandbox::landlock::Enforcement::Enforced ? body() : 100;
    } catch (...) {
      code = 101;
    }
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int errno_of(int result) { return result == 0 ? 0 : errno; }

}  // namespace vornelith::testing
