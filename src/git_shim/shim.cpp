#include "git_shim/shim.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_shim/decision.hpp"
#include "git_shim/gitlink_marks.hpp"
#include "git_shim/real_git.hpp"
#include "git_shim/repository.hpp"
#include "common/store_refs.hpp"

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

// How many shims the command passed before this one.
int parse_passes(const char* text) {
  int n = 0;
  if (!text) return 0;
  auto [end, ec] = std::from_chars(text, text + std::strlen(text), n);
  return ec == std::errc() && *end == '\0' && n > 0 ? n : 0;
}

int run_real_git(const std::string& git, const GitSearch& search, int passes, const std::vector<std::string>& line) {
  std::vector<char*> child_argv;
  child_argv.push_back(const_cast<char*>(git.c_str()));
  for (const auto& a : line) child_argv.push_back(const_cast<char*>(a.c_str()));
  child_argv.push_back(nullptr);

  // Replaces any value the caller set, duplicates included: the store's guard hook trusts "1".
  ::unsetenv("VORNELITH_GIT_SHIM_INVOKED");
  ::setenv("VORNELITH_GIT_SHIM_INVOKED", "1", 1);
  ::setenv(kPassVariable, std::to_string(passes + 1).c_str(), 1);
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

// Without the namespaces a sandboxed agent's GIT_COMMON_DIR is a common directory of its own for
// its session's repository (the store's configuration closed to it), and its GIT_DIR and
// GIT_WORK_TREE its own git directory and its worktree (the store's entry being the program's): a
// command working in any other repository goes without each of them still as the launcher set it,
// as git runs there unsandboxed. The repository is the one git would find without them.
void keep_git_dirs_to_their_repository(const std::vector<std::string_view>& args) {
  const char* entry = std::getenv(std::string(store_refs::kAgentEntryVariable).c_str());
  if (!entry || !*entry) return;
  auto ours = [](const char* name, std::string_view marker) {
    const char* set = std::getenv(name);
    const char* value = std::getenv(std::string(marker).c_str());
    return set && value && *value && std::string_view(set) == value;
  };
  const bool common = ours("GIT_COMMON_DIR", store_refs::kAgentCommonDirVariable);
  const bool dir_ours = ours("GIT_DIR", store_refs::kAgentGitDirVariable);
  const bool tree = ours("GIT_WORK_TREE", store_refs::kAgentWorkTreeVariable);
  if (!common && !dir_ours && !tree) return;
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  std::optional<std::filesystem::path> dir;
  if (!ec)
    dir = command_git_dir(args, cwd, dir_ours ? nullptr : std::getenv("GIT_DIR"), std::getenv("GIT_COMMON_DIR") != nullptr);
  if (dir && same_directory(*dir, entry)) return;
  if (common) ::unsetenv("GIT_COMMON_DIR");
  if (dir_ours) ::unsetenv("GIT_DIR");
  if (tree) ::unsetenv("GIT_WORK_TREE");
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  Decision d = decide(args);
  if (!d.forward) {
    write_err(refusal_message(d.subcommand, d.hint));
    return kRefusedStatus;
  }

  GitSearch search;
  if (const char* path = std::getenv("PATH")) search.path_env = path;
  search.own_dir = own_dir();
  if (argc > 0 && argv[0]) search.invocation_dir = invocation_dir(argv[0]);
  search.self = file_identity(kSelfExe);
  if (const char* seen = std::getenv(kSeenVariable)) search.seen = parse_seen(seen);
  // Without /proc the shim cannot tell itself from git on PATH and could start itself for ever;
  // a command that already passed a shim it cannot tell apart goes no further.
  int passes = parse_passes(std::getenv(kPassVariable));
  auto git = !search.self && passes >= 1 ? std::nullopt : find_real_git(search);
  if (!git) {
    write_err(
        "vornelith-git-shim: could not locate the real `git` binary on PATH (after excluding the shim's own "
        "directory). Is git installed?\n");
    return kNoGitStatus;
  }
  keep_git_dirs_to_their_repository(args);
  // The user's shell terminal of a sandboxed session: git there stays out of the repositories the
  // agent nested in that session's worktree, and works in any other repository as it is.
  const char* entry = std::getenv(std::string(store_refs::kMarkGitlinksVariable).c_str());
  const auto session = entry ? in_session_repository(args, entry) : std::nullopt;
  if (!session) {
    if (entry && in_nested_repository(args, entry)) {
      write_err(nested_repository_refusal());
      return kRefusedStatus;
    }
    return run_real_git(*git, search, passes, std::vector<std::string>(args.begin(), args.end()));
  }
  if (adds_from_work_tree(args)) mark_gitlinks(*git, args);
  const std::string before = index_stamp(*session);
  const int status = run_real_git(*git, search, passes, with_nested_repositories_ignored(args));
  if (index_stamp(*session) != before) mark_gitlinks(*git, args);
  return status;
}

}  // namespace vornelith::git_shim
