#include "git_fixture.hpp"

#include <git2.h>

#include <fstream>

#include "common/subprocess.hpp"
#include "environment/git2.hpp"

namespace vornelith::environment::testing {

namespace {

ProcessResult run_git(const stdfs::path& dir, const std::vector<std::string>& args) {
  ProcessOptions opts;
  opts.argv = {"git"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.cwd = dir;
  opts.env["GIT_TERMINAL_PROMPT"] = "0";
  opts.env["LC_ALL"] = "C";
  return run_process(opts);
}

}  // namespace

std::string git(const stdfs::path& dir, const std::vector<std::string>& args) {
  auto r = run_git(dir, args);
  std::string cmd;
  for (const auto& a : args) cmd += " " + a;
  EXPECT_TRUE(r.success()) << "git" << cmd << " failed: " << r.err << r.out;
  std::string out = r.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

int git_status_code(const stdfs::path& dir, const std::vector<std::string>& args) {
  return run_git(dir, args).exit_code;
}

GitTest::GitTest() {
  git2_init();
  // libgit2 looks for global and system configuration once per process; point it at this
  // test's home every time.
  std::string home = home_.home().string();
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, home.c_str());
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, (home + "/.config/git").c_str());
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, (home + "/etc").c_str());
}

GitTest::~GitTest() = default;

stdfs::path GitTest::init_repo(const std::string& name, bool bare) {
  auto dir = tmp_.path() / name;
  stdfs::create_directories(dir);
  if (bare) {
    git(dir, {"init", "-q", "--bare", "-b", "main"});
  } else {
    git(dir, {"init", "-q", "-b", "main"});
  }
  git(dir, {"config", "user.name", "Test User"});
  git(dir, {"config", "user.email", "test@example.com"});
  return dir;
}

void GitTest::write(const stdfs::path& repo, const std::string& rel, const std::string& content) {
  auto p = repo / rel;
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

std::string GitTest::commit_all(const stdfs::path& repo, const std::string& message) {
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "--allow-empty", "-m", message});
  return head(repo);
}

}  // namespace vornelith::environment::testing
