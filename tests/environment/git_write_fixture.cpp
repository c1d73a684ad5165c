#include "git_write_fixture.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "common/subprocess.hpp"

namespace vornelith::environment::testing {

namespace {

ProcessResult run(const stdfs::path& dir, const std::vector<std::string>& args) {
  ProcessOptions o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir;
  o.env["GIT_TERMINAL_PROMPT"] = "0";
  o.env["LC_ALL"] = "C";
  o.timeout = std::chrono::seconds(60);
  return run_process(o);
}

}  // namespace

std::pair<int, std::string> git_status_of(const stdfs::path& dir, const std::vector<std::string>& args) {
  auto r = run(dir, args);
  return {r.exit_code, r.out + r.err};
}

std::string commit_file(const stdfs::path& repo, const std::string& path, const std::string& content,
                        const std::string& message) {
  write_text(repo / path, content);
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", message});
  return git(repo, {"rev-parse", "HEAD"});
}

stdfs::path write_script(const stdfs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

bool await_file(const stdfs::path& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stdfs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

GitWriteTest::GitWriteTest() {
  for (const char* who : {"AUTHOR", "COMMITTER"}) {
    env_.set(std::string("GIT_") + who + "_NAME", "Test User");
    env_.set(std::string("GIT_") + who + "_EMAIL", "test@example.com");
  }
  env_.set("GIT_CONFIG_COUNT", "3");
  env_.set("GIT_CONFIG_KEY_0", "init.defaultBranch");
  env_.set("GIT_CONFIG_VALUE_0", "main");
  env_.set("GIT_CONFIG_KEY_1", "protocol.file.allow");
  env_.set("GIT_CONFIG_VALUE_1", "always");
  env_.set("GIT_CONFIG_KEY_2", "advice.detachedHead");
  env_.set("GIT_CONFIG_VALUE_2", "false");
  isolate_libgit2_config(home_.home());
}

void GitWriteTest::make_remote_and_clone() {
  remote_ = path("remote.git");
  work_ = path("work");
  init_repo(remote_, true);
  init_repo(work_);
  commit_file(work_, "README.md", "hello\n", "initial");
  git(work_, {"remote", "add", "origin", remote_.string()});
  git(work_, {"push", "-q", "-u", "origin", "main"});
}

}  // namespace vornelith::environment::testing
