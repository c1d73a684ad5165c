#include "confinement.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "environment/store_objects.hpp"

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

bool ConfinedTest::make_bare_repo(const stdfs::path& bare) const {
  write("seed/file.txt", "one\n");
  for (const std::vector<std::string>& a :
       {std::vector<std::string>{"init", "-q", "-b", "main", "."}, std::vector<std::string>{"add", "file.txt"},
        std::vector<std::string>{"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first"}})
    if (!run_git(dir() / "seed", a).success()) return false;
  return run_git(dir(), {"clone", "-q", "--bare", "seed", bare.string()}).success();
}

ProcessResult run_git(const stdfs::path& cwd, const std::vector<std::string>& args) {
  ProcessOptions o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = cwd;
  o.timeout = std::chrono::seconds(30);
  return run_process(o);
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

std::string prepare_agent_objects(const sandbox::env::ObjectDirs& dirs) {
  for (const auto& d : {dirs.own / "pack", dirs.own / "info"}) std::filesystem::create_directories(d);
  environment::store_objects::ensure_session(dirs.shared.parent_path(), dirs.session.filename().string());
  return dirs.shared.string() + ":" + dirs.session.string();
}

}  // namespace vornelith::testing
