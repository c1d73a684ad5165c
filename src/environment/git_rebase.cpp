// Rebase runs the git program in the checkout: libgit2's rebase cannot stop on a conflict and
// hand the checkout to the user the way `git rebase` does.

#include <cstring>

#include <fmt/format.h>

#include "common/subprocess.hpp"
#include "common/utf8.hpp"
#include "environment/git_door.hpp"
#include "environment/git_internal.hpp"
#include "environment/git_service.hpp"

namespace vornelith::environment {

namespace {

std::string trimmed_text(const std::string& bytes) {
  std::string text = utf8::to_valid(bytes);
  const char* ws = " \t\r\n\v\f";
  auto b = text.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = text.find_last_not_of(ws);
  return text.substr(b, e - b + 1);
}

struct RebaseTexts {
  const char* start_failure;
  const char* failure;
};

// Runs `git <args>` in the working tree, without a time-out; git's trimmed standard output, or
// the failure text with git's trimmed standard error.
std::string run_rebase(const std::optional<std::filesystem::path>& workdir, std::vector<std::string> args,
                       std::map<std::string, std::optional<std::string>> env, const RebaseTexts& texts) {
  if (!workdir) throw Error::git("No working directory");
  auto door = git_door::program_run(*workdir);
  ProcessOptions o;
  o.argv = {"git"};
  for (auto& arg : door.command(args)) o.argv.push_back(std::move(arg));
  o.cwd = *workdir;
  o.env = std::move(door.env);
  for (auto& [name, value] : env) o.env[name] = std::move(value);
  ProcessResult r;
  try {
    r = run_process(o);
  } catch (const SpawnError& e) {
    detail::fail_text(texts.start_failure, std::strerror(e.error_number));
  }
  if (r.exit_code != 0) detail::fail_text(texts.failure, trimmed_text(r.err));
  return trimmed_text(r.out);
}

}  // namespace

std::string GitService::rebase_onto(const std::string& base) const {
  auto wd = workdir();
  if (!wd) throw Error::git("No working directory");
  // A base that git would read as an option ("-x", "--exec=...") is refused outright; the
  // upstream also follows --end-of-options.
  int valid = 0;
  if (base.empty() || base.front() == '-' || git_branch_name_is_valid(&valid, base.c_str()) < 0 || !valid)
    throw Error::git(fmt::format("Rebase failed: invalid base branch name '{}'", base));
  std::string upstream = has_origin_remote() ? "origin/" + base : base;
  // The system's own rebase: a session store worktree's guard hook lets it move the refs.
  return run_rebase(wd, {"rebase", "--end-of-options", upstream}, {{"VORNELITH_GIT_SHIM_INVOKED", "1"}},
                    {"Failed to run git rebase", "Rebase failed"});
}

std::string GitService::continue_rebase() const {
  // GIT_EDITOR=true accepts the prepared messages without opening an editor.
  auto out = run_rebase(workdir(), {"rebase", "--continue"}, {{"GIT_EDITOR", "true"}},
                        {"Failed to run git rebase --continue", "Rebase continue failed"});
  cleanup_merge_temp_files();
  return out;
}

void GitService::abort_rebase() const {
  run_rebase(workdir(), {"rebase", "--abort"}, {}, {"Failed to run git rebase --abort", "Abort rebase failed"});
  cleanup_merge_temp_files();
}

}  // namespace vornelith::environment
