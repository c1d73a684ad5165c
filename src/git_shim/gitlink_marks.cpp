#include "git_shim/gitlink_marks.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "git_shim/decision.hpp"
#include "git_shim/repository.hpp"

extern char** environ;

namespace vornelith::git_shim {

namespace {

constexpr std::string_view kIgnoreDirty = "--ignore-submodules=dirty";
constexpr std::string_view kNoRecursion = "submodule.recurse=false";

std::optional<std::string_view> subcommand_of(const std::vector<std::string_view>& args) {
  auto at = subcommand_index(args);
  if (!at) return std::nullopt;
  return args[*at];
}

// `git <the command line's global options> <rest...>`, as an argument vector.
std::vector<std::string> git_line(const std::string& git, const std::vector<std::string_view>& args,
                                  std::initializer_list<std::string_view> rest) {
  std::vector<std::string> out{git};
  const size_t at = subcommand_index(args).value_or(0);
  for (size_t i = 0; i < at; ++i) out.emplace_back(args[i]);
  for (auto r : rest) out.emplace_back(r);
  return out;
}

// Runs `argv` with standard input from `input` (when given) and output to `output` (when given),
// the rest to /dev/null; its exit status, -1 when it could not run or ended by a signal.
int run_quietly(const std::vector<std::string>& argv, const std::string* input, std::string* output) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if ((input && ::pipe2(in, O_CLOEXEC) != 0) || (output && ::pipe2(out, O_CLOEXEC) != 0)) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The git it starts writes into a pipe whose reader may be gone: it ends as git would.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> child;
  for (const auto& a : argv) child.push_back(const_cast<char*>(a.c_str()));
  child.push_back(nullptr);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, argv.front().c_str(), &actions, &attributes, child.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (input) ::close(in[0]);
  if (output) ::close(out[1]);
  if (err != 0) {
    if (input) ::close(in[1]);
    if (output) ::close(out[0]);
    return -1;
  }
  if (input) {
    for (size_t done = 0; done < input->size();) {
      const ssize_t n = ::write(in[1], input->data() + done, input->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(in[1]);
  }
  if (output) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output->append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<std::filesystem::path> in_session_repository(const std::vector<std::string_view>& args,
                                                           std::string_view session_entry) {
  if (session_entry.empty()) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  auto git_dir = command_git_dir(args, cwd, std::getenv("GIT_DIR"), std::getenv("GIT_COMMON_DIR") != nullptr);
  if (!git_dir || !same_directory(*git_dir, std::filesystem::path(session_entry))) return std::nullopt;
  return git_dir;
}

bool in_nested_repository(const std::vector<std::string_view>& args, std::string_view session_entry) {
  if (session_entry.empty() || !subcommand_index(args)) return false;
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return false;
  auto start = command_start(args, cwd);
  return start && within_work_tree_of(*start, std::filesystem::path(session_entry));
}

std::string_view nested_repository_refusal() {
  return "Vornelith: git is not run here: this is a repository the sandboxed agent made in its worktree, and git "
         "would run its configuration (its monitor, filters, hooks, pager) as you. Run git in the worktree itself "
         "(it keeps out of this repository); the session's checkpoints record this repository's commit.\n";
}

std::vector<std::string> with_nested_repositories_ignored(const std::vector<std::string_view>& args) {
  // The commands `submodule.recurse` takes into submodules, as git's documentation lists them.
  constexpr std::string_view kRecursing[] = {"checkout", "fetch", "grep",    "pull",  "push",
                                             "read-tree", "reset", "restore", "switch"};
  std::vector<std::string> out;
  auto at = subcommand_index(args);
  if (at && std::find(std::begin(kRecursing), std::end(kRecursing), args[*at]) != std::end(kRecursing))
    out = {"-c", std::string(kNoRecursion)};
  const size_t added = out.size();
  out.insert(out.end(), args.begin(), args.end());
  if (!at || (args[*at] != "status" && args[*at] != "diff")) return out;
  auto dashes = std::find(out.begin() + static_cast<std::ptrdiff_t>(added + *at) + 1, out.end(), "--");
  out.insert(dashes, std::string(kIgnoreDirty));
  return out;
}

bool adds_from_work_tree(const std::vector<std::string_view>& args) {
  auto sub = subcommand_of(args);
  return sub && (*sub == "add" || *sub == "commit" || *sub == "stash");
}

std::vector<std::string> unmarked_gitlinks(std::string_view listing) {
  std::vector<std::string> out;
  while (!listing.empty()) {
    const size_t end = std::min(listing.find('\0'), listing.size());
    const std::string_view record = listing.substr(0, end);
    listing.remove_prefix(std::min(end + 1, listing.size()));
    // "<tag> <mode> <id> <stage>\t<path>": a capital tag is an entry without the mark.
    const size_t tab = record.find('\t');
    if (tab == std::string_view::npos || tab < 4 || tab + 1 == record.size()) continue;
    const char tag = record[0];
    if (tag < 'A' || tag > 'Z' || record[1] != ' ' || record.substr(2, 7) != "160000 ") continue;
    if (record.substr(tab - 2, 2) != " 0") continue;
    out.emplace_back(record.substr(tab + 1));
  }
  return out;
}

bool mark_gitlinks(const std::string& git, const std::vector<std::string_view>& args) {
  std::string listing;
  if (run_quietly(git_line(git, args, {"ls-files", "-s", "-v", "-z"}), nullptr, &listing) != 0) return true;
  const auto unmarked = unmarked_gitlinks(listing);
  if (unmarked.empty()) return true;
  std::string paths;
  for (const auto& p : unmarked) {
    paths += p;
    paths.push_back('\0');
  }
  const int status =
      run_quietly(git_line(git, args, {"update-index", "--assume-unchanged", "-z", "--stdin"}), &paths, nullptr);
  if (status == 0) return true;
  const std::string text = "vornelith-git-shim: could not mark " + std::to_string(unmarked.size()) +
                           " gitlink(s) of this index assume-unchanged (git update-index exited " +
                           std::to_string(status) + "): git here may enter the repositories nested there\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return false;
}

std::string index_stamp(const std::filesystem::path& git_dir) {
  std::filesystem::path file = git_dir / "index";
  if (const char* named = std::getenv("GIT_INDEX_FILE"); named && *named) file = named;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::string("none");
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace vornelith::git_shim
