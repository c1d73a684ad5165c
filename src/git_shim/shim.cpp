#include "git_shim/shim.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_shim/decision.hpp"
#include "git_shim/real_git.hpp"

extern char** environ;

namespace vornelith::git_shim {

namespace {

constexpr const char* kSelfExe = "/proc/self/exe";

void write_err(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

std::optional<std::string> own_dir() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(kSelfExe, buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  // A replaced executable reads as "<path> (deleted)"; its directory is still the right one.
  return invocation_dir(buf);
}

int run_real_git(const std::string& git, const GitSearch& search, int argc, char** argv) {
  std::vector<char*> child_argv;
  child_argv.push_back(const_cast<char*>(git.c_str()));
  for (int i = 1; i < argc; ++i) child_argv.push_back(argv[i]);
  child_argv.push_back(nullptr);

  // Replaces any value the caller set, duplicates included: the store's guard hook trusts "1".
  ::unsetenv("VORNELITH_GIT_SHIM_INVOKED");
  ::setenv("VORNELITH_GIT_SHIM_INVOKED", "1", 1);
  std::vector<FileIdentity> seen = search.seen;
  if (search.self && std::find(seen.begin(), seen.end(), *search.self) == seen.end()) seen.push_back(*search.self);
  if (!seen.empty()) ::setenv(kSeenVariable, format_seen(seen).c_str(), 1);
  // An inherited "ignore SIGCHLD" would reap git behind our back and lose its status.
  std::signal(SIGCHLD, SIG_DFL);

  pid_t pid = 0;
  if (int err = ::posix_spawn(&pid, git.c_str(), nullptr, nullptr, child_argv.data(), environ); err != 0) {
    write_err("vornelith-git-shim: failed to invoke " + git + ": " + std::strerror(err) + "\n");
    return kNoGitStatus;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      write_err(std::string("vornelith-git-shim: lost track of ") + git + ": " + std::strerror(errno) + "\n");
      return 1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  Decision d = decide(args);
  if (!d.forward) {
    write_err(refusal_message(args.front(), d.hint));
    return kRefusedStatus;
  }

  GitSearch search;
  if (const char* path = std::getenv("PATH")) search.path_env = path;
  search.own_dir = own_dir();
  if (argc > 0 && argv[0]) search.invocation_dir = invocation_dir(argv[0]);
  search.self = file_identity(kSelfExe);
  if (const char* seen = std::getenv(kSeenVariable)) search.seen = parse_seen(seen);
  auto git = find_real_git(search);
  if (!git) {
    write_err(
        "vornelith-git-shim: could not locate the real `git` binary on PATH (after excluding the shim's own "
        "directory). Is git installed?\n");
    return kNoGitStatus;
  }
  return run_real_git(*git, search, argc, argv);
}

}  // namespace vornelith::git_shim
