#include "ruzorivuv/guard_hook.hpp"

#include <optional>
#include <vector>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/store_refs.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "ruzorivuv/store_error.hpp"

namespace vornelith::ruzorivuv::guard_hook {

namespace {

auto logger() { return log::get("vornelith::ruzorivuv::guard_hook"); }

// The chain's end in every version since the repository's own hooks path was remembered: the hook
// of the same name in the first hooks directory git would use, never this one.
#define VORNELITH_CHAIN_RUN \
  "chained=$(git config --local --path --get vornelith.userHooksPath 2>/dev/null) ||\n" \
  "  chained=$(git config --global --path --get core.hooksPath 2>/dev/null) ||\n" \
  "  chained=$(git config --system --path --get core.hooksPath 2>/dev/null) ||\n" \
  "  chained=$(git rev-parse --git-common-dir 2>/dev/null)/hooks || exit 0\n" \
  "[ -n \"$chained\" ] || exit 0\n" \
  "theirs=$(cd \"$chained\" 2>/dev/null && pwd -P) || exit 0\n" \
  "[ \"$theirs\" != \"$ours\" ] || exit 0\n" \
  "[ -f \"$theirs/$hook_name\" ] && [ -x \"$theirs/$hook_name\" ] || exit 0\n" \
  "exec \"$theirs/$hook_name\" \"$@\"\n"

// Runs the repository's own hook of the same name: in the core.hooksPath the repository had
// before the program set its own (remembered in vornelith.userHooksPath, absolute), else where git
// would look without it: the user's global (else system) core.hooksPath, else the repository's
// hooks directory. Never this directory itself, and none at all in a sandboxed session's worktree:
// a hook runs there as the user, and reads the worktree its agent wrote (husky's PATH leads into
// its `node_modules/.bin`, hook managers read their configuration there). Such a worktree is told
// by the program's record beside this directory (kSandboxedRecordsName, one file per worktree
// entry, naming its work tree), found by git's own GIT_DIR and the directory the hook runs in,
// never by the entry's or the worktree's files; a record directory it cannot read runs nothing.
// Nor anywhere but in the work tree of the git directory git was given (where git runs a hook):
// a linked worktree entry's, as its `gitdir` file names it; a checkout's, as the program recorded
// it (kWorkTreeKey), else its core.worktree or the directory holding its git directory; a bare
// repository's, the git directory itself; or, for a repository's own git directory (no worktree
// entry's), that directory, where git runs the hooks of a push into it. A `.git`
// file that names the store's git directory from elsewhere (an agent's subdirectory) makes git
// run the store's hooks there, in a tree the hook would read as the checkout's.
#define VORNELITH_WORK_TREE_OF_GIT_DIR \
  "hook_name=${0##*/}\n" \
  "ours=$(cd \"$(dirname \"$0\")\" 2>/dev/null && pwd -P) || exit 0\n" \
  "top=$(pwd -P) || exit 0\n" \
  "git_dir=${GIT_DIR:-$(git rev-parse --git-dir 2>/dev/null)} || exit 0\n" \
  "git_dir=$(cd \"$git_dir\" 2>/dev/null && pwd -P) || exit 0\n" \
  "for records in \"${ours%/*}/vornelith-sandboxed\" \"$ours/vornelith-sandboxed\"; do\n" \
  "  [ -e \"$records\" ] || continue\n" \
  "  [ -d \"$records\" ] && [ -r \"$records\" ] && [ -x \"$records\" ] || exit 0\n" \
  "  entry=${git_dir##*/}\n" \
  "  case \"$entry\" in ''|.|..) ;; *) [ -e \"$records/$entry\" ] && exit 0 ;; esac\n" \
  "  cat \"$records\"/* 2>/dev/null | grep -Fqx -e \"$top\" && exit 0\n" \
  "done\n" \
  "if [ -f \"$git_dir/commondir\" ]; then\n" \
  "  named=$(head -n 1 \"$git_dir/gitdir\" 2>/dev/null) && [ -n \"$named\" ] || exit 0\n" \
  "  case \"$named\" in /*) ;; *) named=$git_dir/$named ;; esac\n" \
  "  work_tree=${named%/*}\n" \
  "elif [ \"$(git config --bool core.bare 2>/dev/null)\" = true ]; then\n" \
  "  work_tree=$git_dir\n" \
  "elif named=$(git config --local --path --get vornelith.workTree 2>/dev/null) && [ -n \"$named\" ] ||\n" \
  "    named=$(git config --path --get core.worktree 2>/dev/null) && [ -n \"$named\" ]; then\n" \
  "  case \"$named\" in /*) work_tree=$named ;; *) work_tree=$git_dir/$named ;; esac\n" \
  "else\n" \
  "  work_tree=${git_dir%/*}\n" \
  "fi\n" \
  "work_tree=$(cd \"${work_tree:-/}\" 2>/dev/null && pwd -P) || exit 0\n"

#define VORNELITH_CHAIN_TO_USER_HOOK \
  VORNELITH_WORK_TREE_OF_GIT_DIR \
  "if [ \"$top\" != \"$work_tree\" ]; then\n" \
  "  [ \"$top\" = \"$git_dir\" ] && [ ! -f \"$git_dir/commondir\" ] || exit 0\n" \
  "fi\n" \
  VORNELITH_CHAIN_RUN

// What the version before a push's hooks were chained wrote: the work tree alone.
#define VORNELITH_WORK_TREE_CHAIN \
  VORNELITH_WORK_TREE_OF_GIT_DIR \
  "[ \"$top\" = \"$work_tree\" ] || exit 0\n" \
  VORNELITH_CHAIN_RUN

// What the version before the work tree's check wrote: the chain, run anywhere but in a worktree
// recorded as sandboxed.
#define VORNELITH_RECORDS_CHAIN \
  "hook_name=${0##*/}\n" \
  "ours=$(cd \"$(dirname \"$0\")\" 2>/dev/null && pwd -P) || exit 0\n" \
  "for records in \"${ours%/*}/vornelith-sandboxed\" \"$ours/vornelith-sandboxed\"; do\n" \
  "  [ -e \"$records\" ] || continue\n" \
  "  [ -d \"$records\" ] && [ -r \"$records\" ] && [ -x \"$records\" ] || exit 0\n" \
  "  entry=${GIT_DIR:-$(git rev-parse --git-dir 2>/dev/null)}\n" \
  "  while [ \"${entry%/}\" != \"$entry\" ]; do entry=${entry%/}; done\n" \
  "  entry=${entry##*/}\n" \
  "  case \"$entry\" in ''|.|..) ;; *) [ -e \"$records/$entry\" ] && exit 0 ;; esac\n" \
  "  top=$(pwd -P) || exit 0\n" \
  "  cat \"$records\"/* 2>/dev/null | grep -Fqx -e \"$top\" && exit 0\n" \
  "done\n" \
  VORNELITH_CHAIN_RUN

#define VORNELITH_GUARD_HOOK_HEAD \
  "#!/bin/sh\n" \
  "# Vornelith session store guard hook (reference-transaction).\n" \
  "# Vornelith installs this hook automatically and rewrites it whenever its built-in script\n" \
  "# changes, so local edits are overwritten.\n" \
  "# It refuses ref changes made by the git program in this repository and its linked worktrees\n" \
  "# unless they came through the Vornelith git shim. Vornelith's own in-process ref writes do not\n" \
  "# run hooks and pass.\n"

// The refusal: what to do instead, and what of the user's own git still works.
#define VORNELITH_GUARD_HOOK_CASE_ENDING(last_lines) \
  "case \"$1\" in\n" \
  "  prepared)\n" \
  "    if [ \"${VORNELITH_GIT_SHIM_INVOKED:-}\" != \"1\" ]; then\n" \
  "      echo \"Vornelith: direct ref modification is not allowed in this repository.\" >&2\n" \
  "      echo \"Use the Vornelith MCP tools or UI affordances instead.\" >&2\n" \
  last_lines \
  "      exit 1\n" \
  "    fi\n" \
  "    ;;\n" \
  "esac\n"

#define VORNELITH_GUARD_HOOK_CASE \
  VORNELITH_GUARD_HOOK_CASE_ENDING( \
      "      echo \"Commit in a session of the project (its checkpoints are commits, published with the push tool), or in a clone of the project's origin of your own and push there.\" >&2\n" \
      "      echo \"Switching to an existing branch, editing files, staging and git config still work here.\" >&2\n")

// What versions before told the user to read instead.
#define VORNELITH_EARLIER_GUARD_HOOK_CASE \
  VORNELITH_GUARD_HOOK_CASE_ENDING( \
      "      echo \"See the substrate design (Category A4) for the full list of allowed operations.\" >&2\n")

#define VORNELITH_SCRIPT_CHAIN_NOTE \
  "# Then it runs the repository's own reference-transaction hook, if it has one, but in a sandboxed\n" \
  "# session's worktree.\n"

constexpr std::string_view kScript =
    VORNELITH_GUARD_HOOK_HEAD
    "# Then it runs the repository's own reference-transaction hook, if it has one, where git runs it in\n"
    "# the work tree of the git directory it was given (a push's in that git directory), but in a\n"
    "# sandboxed session's worktree.\n"
    VORNELITH_GUARD_HOOK_CASE VORNELITH_CHAIN_TO_USER_HOOK;

constexpr std::string_view kChainScript =
    "#!/bin/sh\n"
    "# Vornelith session store hook. Vornelith installs it automatically and rewrites it whenever its\n"
    "# built-in script changes. This repository's core.hooksPath names this directory (for the guard\n"
    "# hook); this script runs the repository's own hook of the same name, if it has one, where git\n"
    "# runs it in the work tree of the git directory it was given (a push's in that git directory), but\n"
    "# in a sandboxed session's worktree.\n"
    VORNELITH_CHAIN_TO_USER_HOOK;

// The same before a push's hooks were chained.
constexpr std::string_view kWorkTreeScript =
    VORNELITH_GUARD_HOOK_HEAD
    "# Then it runs the repository's own reference-transaction hook, if it has one, where git runs it in\n"
    "# the work tree of the git directory it was given, but in a sandboxed session's worktree.\n"
    VORNELITH_GUARD_HOOK_CASE VORNELITH_WORK_TREE_CHAIN;

constexpr std::string_view kWorkTreeChainScript =
    "#!/bin/sh\n"
    "# Vornelith session store hook. Vornelith installs it automatically and rewrites it whenever its\n"
    "# built-in script changes. This repository's core.hooksPath names this directory (for the guard\n"
    "# hook); this script runs the repository's own hook of the same name, if it has one, where git\n"
    "# runs it in the work tree of the git directory it was given, but in a sandboxed session's worktree.\n"
    VORNELITH_WORK_TREE_CHAIN;

constexpr std::string_view kRecordsScript =
    VORNELITH_GUARD_HOOK_HEAD VORNELITH_SCRIPT_CHAIN_NOTE VORNELITH_GUARD_HOOK_CASE VORNELITH_RECORDS_CHAIN;

// The same before the refusal said what to do.
constexpr std::string_view kReferringScript =
    VORNELITH_GUARD_HOOK_HEAD VORNELITH_SCRIPT_CHAIN_NOTE VORNELITH_EARLIER_GUARD_HOOK_CASE VORNELITH_RECORDS_CHAIN;

constexpr std::string_view kRecordsChainScript =
    "#!/bin/sh\n"
    "# Vornelith session store hook. Vornelith installs it automatically and rewrites it whenever its\n"
    "# built-in script changes. This repository's core.hooksPath names this directory (for the guard\n"
    "# hook); this script runs the repository's own hook of the same name, if it has one, but in a\n"
    "# sandboxed session's worktree.\n"
    VORNELITH_RECORDS_CHAIN;

// What the version before the sandboxed worktrees' records wrote: the same chain, run anywhere.
#define VORNELITH_PREVIOUS_CHAIN \
  "hook_name=${0##*/}\n" \
  "ours=$(cd \"$(dirname \"$0\")\" 2>/dev/null && pwd -P) || exit 0\n" \
  VORNELITH_CHAIN_RUN

constexpr std::string_view kPreviousScript =
    VORNELITH_GUARD_HOOK_HEAD
    "# Then it runs the repository's own reference-transaction hook, if it has one.\n"
    VORNELITH_EARLIER_GUARD_HOOK_CASE VORNELITH_PREVIOUS_CHAIN;

constexpr std::string_view kPreviousChainScript =
    "#!/bin/sh\n"
    "# Vornelith session store hook. Vornelith installs it automatically and rewrites it whenever its\n"
    "# built-in script changes. This repository's core.hooksPath names this directory (for the guard\n"
    "# hook); this script runs the repository's own hook of the same name, if it has one.\n"
    VORNELITH_PREVIOUS_CHAIN;

// What earlier versions wrote (chained to the global hooks only): a store set up by one has these
// bytes in the files the program wrote, which is how they are told from the user's own.
#define VORNELITH_EARLIER_CHAIN \
  "hook_name=${0##*/}\n" \
  "ours=$(cd \"$(dirname \"$0\")\" 2>/dev/null && pwd -P) || exit 0\n" \
  "chained=$(git config --global --path --get core.hooksPath 2>/dev/null) ||\n" \
  "  chained=$(git config --system --path --get core.hooksPath 2>/dev/null) || exit 0\n" \
  "[ -n \"$chained\" ] || exit 0\n" \
  "theirs=$(cd \"$chained\" 2>/dev/null && pwd -P) || exit 0\n" \
  "[ \"$theirs\" != \"$ours\" ] || exit 0\n" \
  "[ -f \"$theirs/$hook_name\" ] && [ -x \"$theirs/$hook_name\" ] || exit 0\n" \
  "exec \"$theirs/$hook_name\" \"$@\"\n"

constexpr std::string_view kEarlierScript =
    VORNELITH_GUARD_HOOK_HEAD
    "# Then it runs the reference-transaction hook of your global core.hooksPath, if you have one.\n"
    VORNELITH_EARLIER_GUARD_HOOK_CASE VORNELITH_EARLIER_CHAIN;

constexpr std::string_view kEarlierChainScript =
    "#!/bin/sh\n"
    "# Vornelith session store hook. Vornelith installs it automatically and rewrites it whenever its\n"
    "# built-in script changes. This repository's core.hooksPath names this directory (for the guard\n"
    "# hook); this script runs the hook of the same name of your global core.hooksPath, if any.\n"
    VORNELITH_EARLIER_CHAIN;

#undef VORNELITH_EARLIER_CHAIN
#undef VORNELITH_RECORDS_CHAIN
#undef VORNELITH_CHAIN_RUN
#undef VORNELITH_WORK_TREE_CHAIN
#undef VORNELITH_WORK_TREE_OF_GIT_DIR
#undef VORNELITH_PREVIOUS_CHAIN
#undef VORNELITH_GUARD_HOOK_CASE
#undef VORNELITH_EARLIER_GUARD_HOOK_CASE
#undef VORNELITH_GUARD_HOOK_CASE_ENDING
#undef VORNELITH_SCRIPT_CHAIN_NOTE
#undef VORNELITH_GUARD_HOOK_HEAD
#undef VORNELITH_CHAIN_TO_USER_HOOK

// Where the chain scripts find the core.hooksPath the repository had before the program's.
constexpr const char* kUserHooksKey = "vornelith.userHooksPath";
// Where they find a checkout's work tree (its git directory may lie elsewhere, `--separate-git-dir`).
constexpr const char* kWorkTreeKey = "vornelith.workTree";
// The sandboxed worktrees' records, as the chain scripts name them.
constexpr std::string_view kSandboxedRecordsName = "vornelith-sandboxed";

// The hooks git runs whose mere presence changes nothing when they succeed. Left out:
// push-to-checkout, proc-receive and fsmonitor-watchman, whose presence changes what git does.
constexpr std::string_view kChainedHooks[] = {
    "applypatch-msg", "pre-applypatch", "post-applypatch", "pre-commit", "pre-merge-commit", "prepare-commit-msg",
    "commit-msg", "post-commit", "pre-rebase", "post-checkout", "post-merge", "pre-push", "pre-receive", "update",
    "post-receive", "post-update", "pre-auto-gc", "post-rewrite", "sendemail-validate", "post-index-change",
    "p4-changelist", "p4-prepare-changelist", "p4-post-changelist", "p4-pre-submit",
};

// Writes the script when the file does not already hold it; true when written.
bool write_script(const std::filesystem::path& path, std::string_view script, unsigned mode = 0755) {
  try {
    if (fs::read_file(path) == script) return false;
  } catch (const fs::FsError&) {
    // Missing or unreadable: written below.
  }
  try {
    fs::atomic_write(path, script, mode);
  } catch (const fs::FsError& e) {
    throw StoreError(e.what(), e.code);
  }
  return true;
}

environment::RepoPtr open_repo(const std::filesystem::path& repo_path) {
  environment::git2_init();
  git_repository* raw = nullptr;
  if (environment::git_door::open_ext(&raw, repo_path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
    return environment::RepoPtr(nullptr);
  return environment::RepoPtr(raw);
}

environment::ConfigPtr local_config(git_repository* repo) {
  git_config* cfg = nullptr;
  if (git_repository_config(&cfg, repo) != 0) return environment::ConfigPtr(nullptr);
  environment::ConfigPtr all(cfg);
  git_config* local = nullptr;
  if (git_config_open_level(&local, all.get(), GIT_CONFIG_LEVEL_LOCAL) != 0) return environment::ConfigPtr(nullptr);
  return environment::ConfigPtr(local);
}

// The repository's own core.hooksPath as a path (a leading "~/" expanded); none when unset.
std::optional<std::filesystem::path> local_hooks_path(git_repository* repo) {
  environment::ConfigPtr local = local_config(repo);
  if (!local) return std::nullopt;
  environment::Git2Buf value;
  if (git_config_get_path(&value.buf, local.get(), "core.hooksPath") != 0) return std::nullopt;
  std::filesystem::path p = value.str();
  if (p.empty()) return std::nullopt;
  return p;
}

// Sets a value of the repository's own configuration, when it holds another.
void set_local(git_repository* repo, const std::filesystem::path& repo_path, const char* name,
               const std::string& value) {
  environment::ConfigPtr local_cfg = local_config(repo);
  if (!local_cfg) return;
  environment::Git2Buf current;
  if (git_config_get_string_buf(&current.buf, local_cfg.get(), name) == 0 && current.str() == value) return;
  if (git_config_set_string(local_cfg.get(), name, value.c_str()) != 0) {
    throw StoreError(std::string("Failed to set ") + name + " of " + repo_path.string() + ": " +
                     environment::git2_message(-1));
  }
}

void set_local(const std::filesystem::path& repo_path, const char* name, const std::string& value) {
  environment::RepoPtr repo = open_repo(repo_path);
  if (repo) set_local(repo.get(), repo_path, name, value);
}

// Points the repository's own core.hooksPath at the directory (absolute: git takes a relative
// value relative to wherever a hook runs, which for a linked worktree is the worktree).
void set_local_hooks_path(const std::filesystem::path& repo_path, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  if (ec) return;
  set_local(repo_path, "core.hooksPath", absolute.lexically_normal().string());
}

bool same_place(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
  return a.lexically_normal() == b.lexically_normal();
}

bool is_programs_script(std::string_view bytes) {
  return bytes == kScript || bytes == kChainScript || bytes == kWorkTreeScript || bytes == kWorkTreeChainScript ||
         bytes == kRecordsScript || bytes == kRecordsChainScript || bytes == kReferringScript || bytes == kPreviousScript || bytes == kPreviousChainScript ||
         bytes == kEarlierScript || bytes == kEarlierChainScript;
}

// The file's bytes when it is a regular file (a link is not followed); none otherwise.
std::optional<std::string> regular_file_bytes(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) return std::nullopt;
  try {
    return fs::read_file(file);
  } catch (const fs::FsError&) {
    return std::nullopt;
  }
}

// Takes the scripts an earlier version wrote into `old_dir` (the working tree's `hooks/`, or a
// core.hooksPath of the user's) back out: a file still holding the program's bytes is given back
// from the index where the checkout tracks it, else removed; a file the user changed since stays.
void move_out(git_repository* repo, const std::filesystem::path& store, const std::filesystem::path& old_dir) {
  const char* workdir_text = git_repository_workdir(repo);
  const std::filesystem::path workdir = workdir_text ? std::filesystem::path(workdir_text).lexically_normal()
                                                     : std::filesystem::path();
  git_index* raw_index = nullptr;
  environment::IndexPtr index(git_repository_index(&raw_index, repo) == 0 ? raw_index : nullptr);
  std::vector<std::string> names{"reference-transaction"};
  for (std::string_view name : kChainedHooks) names.emplace_back(name);
  for (const std::string& name : names) {
    const std::filesystem::path file = (old_dir / name).lexically_normal();
    auto bytes = regular_file_bytes(file);
    if (!bytes || !is_programs_script(*bytes)) continue;
    std::string tracked;
    if (!workdir.empty() && index) {
      const std::filesystem::path rel = file.lexically_relative(workdir);
      if (!rel.empty() && *rel.begin() != ".." && git_index_get_bypath(index.get(), rel.c_str(), 0) != nullptr)
        tracked = rel.generic_string();
    }
    if (!tracked.empty()) {
      git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
      opts.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
      char* paths[] = {tracked.data()};
      opts.paths = {paths, 1};
      if (git_checkout_index(repo, index.get(), &opts) != 0) {
        logger()->warn("The store {}: could not give back {} from the index, which holds the program's hook: {}",
                       utf8::to_valid(store.native()), utf8::to_valid(file.native()), environment::git2_message(-1));
        continue;
      }
      logger()->info(
          "The store {}: gave back {} from the index, which an earlier version had overwritten with its hook (an "
          "uncommitted edit of that file made before then is lost)",
          utf8::to_valid(store.native()), utf8::to_valid(file.native()));
      continue;
    }
    std::error_code ec;
    if (!std::filesystem::remove(file, ec) || ec) {
      logger()->warn("The store {}: could not remove the program's hook {}: {}", utf8::to_valid(store.native()),
                     utf8::to_valid(file.native()), ec.message());
      continue;
    }
    logger()->info("The store {}: removed {}, a hook an earlier version wrote there (untracked)",
                   utf8::to_valid(store.native()), utf8::to_valid(file.native()));
  }
  std::error_code ec;
  std::filesystem::remove(old_dir / "reference-transaction.vorn-tmp", ec);
  // Only when nothing else is left in it: the directory the earlier version made.
  if (!std::filesystem::equivalent(old_dir, workdir, ec)) std::filesystem::remove(old_dir, ec);
}

// A checkout store: before the program's core.hooksPath replaces the user's, the user's is
// remembered for the chain scripts (absolute, resolved against the checkout: a relative one
// resolved in a session's worktree would run hooks its agent wrote); one that an earlier version
// set to its own directory there has its scripts taken back out.
void adopt_users_hooks_path(git_repository* repo, const std::filesystem::path& store,
                            const std::filesystem::path& ours) {
  auto current = local_hooks_path(repo);
  if (!current) return;
  const char* workdir_text = git_repository_workdir(repo);
  if (!workdir_text) return;
  const std::filesystem::path workdir = std::filesystem::path(workdir_text).lexically_normal();
  const std::filesystem::path resolved =
      (current->is_absolute() ? *current : workdir / *current).lexically_normal();
  if (same_place(resolved, ours)) return;
  const auto guard = regular_file_bytes(resolved / "reference-transaction");
  const bool earlier_layout = guard && is_programs_script(*guard);
  if (earlier_layout) {
    logger()->info("The store {}: its hooks move from {} to {}", utf8::to_valid(store.native()),
                   utf8::to_valid(resolved.native()), utf8::to_valid(ours.native()));
    move_out(repo, store, resolved);
    // An earlier version set `<checkout>/hooks` where the user had no core.hooksPath of their own.
    if (same_place(resolved, workdir / "hooks")) return;
  }
  set_local(repo, store, kUserHooksKey, resolved.string());
}

}  // namespace

std::string_view reference_transaction_script() { return kScript; }
std::string_view chain_script() { return kChainScript; }
std::vector<std::string_view> earlier_scripts() {
  return {kEarlierScript,  kEarlierChainScript, kPreviousScript, kPreviousChainScript, kRecordsScript,
          kRecordsChainScript, kWorkTreeScript,  kWorkTreeChainScript, kReferringScript};
}

std::filesystem::path hooks_dir(const std::filesystem::path& repo_path) {
  std::filesystem::path fallback = repo_path / "hooks";
  environment::RepoPtr repo = open_repo(repo_path);
  if (!repo) return fallback;
  // A checkout: a directory of the program's own in its common git directory (found through git,
  // since `.git` may be a file), never the working tree nor the user's core.hooksPath.
  if (!git_repository_is_bare(repo.get()))
    return store_refs::hooks_place(std::filesystem::path(git_repository_commondir(repo.get())).lexically_normal());
  auto p = local_hooks_path(repo.get());
  if (!p) return fallback;
  return p->is_absolute() ? *p : repo_path / *p;
}

bool install_reference_transaction_hook(const std::filesystem::path& repo) {
  std::filesystem::path dir = hooks_dir(repo);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw StoreError("Failed to create hooks directory " + dir.string() + ": " + ec.message(), ec);
  bool written = write_script(dir / "reference-transaction", kScript);
  for (std::string_view name : kChainedHooks) written = write_script(dir / std::string(name), kChainScript) || written;
  if (environment::RepoPtr opened = open_repo(repo); opened && !git_repository_is_bare(opened.get())) {
    adopt_users_hooks_path(opened.get(), repo, dir);
    if (const char* workdir = git_repository_workdir(opened.get())) {
      std::error_code ec;
      std::filesystem::path root = std::filesystem::canonical(workdir, ec);
      if (!ec) set_local(opened.get(), repo, kWorkTreeKey, root.string());
    }
  }
  set_local_hooks_path(repo, dir);
  // The user's own `git status` and `git diff` in a session's worktree read this configuration:
  // a repository the agent nests there is its commit, never entered (its own configuration, the
  // agent's, would name the monitor and filters git runs in it).
  set_local(repo, "diff.ignoreSubmodules", "dirty");
  set_maintenance_rules(repo);
  return written;
}

std::filesystem::path sandboxed_records_dir(const std::filesystem::path& repo) {
  const std::filesystem::path hooks = hooks_dir(repo).lexically_normal();
  std::filesystem::path common = repo;
  if (environment::RepoPtr opened = open_repo(repo))
    common = std::filesystem::path(git_repository_commondir(opened.get())).lexically_normal();
  std::filesystem::path parent = hooks.parent_path();
  if (hooks.filename().empty()) parent = parent.parent_path();
  // The chain scripts look beside their own directory, else inside it.
  if (same_place(parent, common)) return parent / std::string(kSandboxedRecordsName);
  return hooks / std::string(kSandboxedRecordsName);
}

void mark_sandboxed_worktree(const std::filesystem::path& repo, std::string_view entry,
                             const std::filesystem::path& work_tree) {
  if (entry.empty() || entry == "." || entry == ".." || entry.find('/') != std::string_view::npos)
    throw StoreError("Not a worktree entry's name: " + std::string(entry));
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(work_tree, ec);
  if (ec) canonical = work_tree.lexically_normal();
  const std::filesystem::path dir = sandboxed_records_dir(repo);
  std::filesystem::create_directories(dir, ec);
  if (ec) throw StoreError("Failed to create " + dir.string() + ": " + ec.message(), ec);
  write_script(dir / std::string(entry), canonical.string() + "\n", 0644);
}

void set_maintenance_rules(const std::filesystem::path& repo) {
  // A sandbox hides a session's refs by their directories, which hides nothing once a gc has packed
  // them into the one packed-refs file every agent reads; a commit-graph of every reachable commit
  // would name every session's commits in a file of the shared objects.
  set_local(repo, "gc.packRefs", "false");
  set_local(repo, "gc.writeCommitGraph", "false");
  set_local(repo, "fetch.writeCommitGraph", "false");
}

}  // namespace vornelith::ruzorivuv::guard_hook
