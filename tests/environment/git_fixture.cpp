#include "git_fixture.hpp"

#include <git2.h>

#include <fstream>
#include <sstream>

#include "common/error.hpp"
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

void isolate_libgit2_config(const stdfs::path& home) {
  git2_init();
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, home.c_str());
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, (home / ".config/git").c_str());
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, (home / "etc").c_str());
}

void init_repo(const stdfs::path& dir, bool bare) {
  stdfs::create_directories(dir);
  if (bare) {
    git(dir, {"init", "-q", "--bare", "-b", "main"});
  } else {
    git(dir, {"init", "-q", "-b", "main"});
  }
  git(dir, {"config", "user.name", "Test User"});
  git(dir, {"config", "user.email", "test@example.com"});
}

void write_text(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

GitTest::GitTest() { isolate_libgit2_config(home_.home()); }

GitTest::~GitTest() = default;

stdfs::path GitTest::init_repo(const std::string& name, bool bare) {
  auto dir = tmp_.path() / name;
  testing::init_repo(dir, bare);
  return dir;
}

void GitTest::write(const stdfs::path& repo, const std::string& rel, const std::string& content) {
  write_text(repo / rel, content);
}

std::string GitTest::commit_all(const stdfs::path& repo, const std::string& message) {
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "--allow-empty", "-m", message});
  return head(repo);
}

}  // namespace vornelith::environment::testing
