#include "ruzorivuv/guard_hook.hpp"

#include "common/fs.hpp"
#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "ruzorivuv/store_error.hpp"

namespace vornelith::ruzorivuv::guard_hook {

namespace {

// Runs the hook of the same name in the user's global (else system) hooks path, when there is
// one other than this directory. This repository's own core.hooksPath names this directory, so
// git would otherwise never run the user's hooks here.
#define VORNELITH_CHAIN_TO_USER_HOOK \
  "hook_name=${0##*/}\n" \
  "ours=$(cd \"$(dirname \"$0\")\" 2>/dev/null && pwd -P) || exit 0\n" \
  "chained=$(git config --global --path --get core.hooksPath 2>/dev/null) ||\n" \
  "  chained=$(git config --system --path --get core.hooksPath 2>/dev/null) || exit 0\n" \
  "[ -n \"$chained\" ] || exit 0\n" \
  "theirs=$(cd \"$chained\" 2>/dev/null && pwd -P) || exit 0\n" \
  "[ \"$theirs\" != \"$ours\" ] || exit 0\n" \
  "[ -f \"$theirs/$hook_name\" ] && [ -x \"$theirs/$hook_name\" ] || exit 0\n" \
  "exec \"$theirs/$hook_name\" \"$@\"\n"

constexpr std::string_view kScript =
    "#!/bin/sh\n"
    "# Vornelith session store guard hook (reference-transaction).\n"
    "# Vornelith installs this hook automatically and rewrites it whenever its built-in script\n"
    "# changes, so local edits are overwritten.\n"
    "# It refuses ref changes made by the git program in this repository and its linked worktrees\n"
    "# unless they came through the Vornelith git shim. Vornelith's own in-process ref writes do not\n"
    "# run hooks and pass.\n"
    "# Then it runs the reference-transaction hook of your global core.hooksPath, if you have one.\n"
    "case \"$1\" in\n"
    "  prepared)\n"
    "    if [ \"${VORNELITH_GIT_SHIM_INVOKED:-}\" != \"1\" ]; then\n"
    "      echo \"Vornelith: direct ref modification is not allowed in this repository.\" >&2\n"
    "      echo \"Use the Vornelith MCP tools or UI affordances instead.\" >&2\n"
    "      echo \"See the substrate design (Category A4) for the full list of allowed operations.\" >&2\n"
    "      exit 1\n"
    "    fi\n"
    "    ;;\n"
    "esac\n" VORNELITH_CHAIN_TO_USER_HOOK;

constexpr std::string_view kChainScript =
    "#!/bin/sh\n"
    "# Vornelith session store hook. Vornelith installs it automatically and rewrites it whenever its\n"
    "# built-in script changes. This repository's core.hooksPath names this directory (for the guard\n"
    "# hook); this script runs the hook of the same name of your global core.hooksPath, if any.\n"
    VORNELITH_CHAIN_TO_USER_HOOK;

#undef VORNELITH_CHAIN_TO_USER_HOOK

// The hooks git runs whose mere presence changes nothing when they succeed. Left out:
// push-to-checkout, proc-receive and fsmonitor-watchman, whose presence changes what git does.
constexpr std::string_view kChainedHooks[] = {
    "applypatch-msg", "pre-applypatch", "post-applypatch", "pre-commit", "pre-merge-commit", "prepare-commit-msg",
    "commit-msg", "post-commit", "pre-rebase", "post-checkout", "post-merge", "pre-push", "pre-receive", "update",
    "post-receive", "post-update", "pre-auto-gc", "post-rewrite", "sendemail-validate", "post-index-change",
    "p4-changelist", "p4-prepare-changelist", "p4-post-changelist", "p4-pre-submit",
};

// Writes the script when the file does not already hold it; true when written.
bool write_script(const std::filesystem::path& path, std::string_view script) {
  try {
    if (fs::read_file(path) == script) return false;
  } catch (const fs::FsError&) {
    // Missing or unreadable: written below.
  }
  try {
    fs::atomic_write(path, script, 0755);
  } catch (const fs::FsError& e) {
    throw StoreError(e.what(), e.code);
  }
  return true;
}

// Sets a value of the repository's own configuration, when it holds another.
void set_local(const std::filesystem::path& repo_path, const char* name, const std::string& value) {
  environment::git2_init();
  git_repository* raw = nullptr;
  if (environment::git_door::open_ext(&raw, repo_path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return;
  environment::RepoPtr repo(raw);
  git_config* cfg = nullptr;
  if (git_repository_config(&cfg, repo.get()) != 0) return;
  environment::ConfigPtr all(cfg);
  git_config* local = nullptr;
  if (git_config_open_level(&local, all.get(), GIT_CONFIG_LEVEL_LOCAL) != 0) return;
  environment::ConfigPtr local_cfg(local);
  environment::Git2Buf current;
  if (git_config_get_string_buf(&current.buf, local_cfg.get(), name) == 0 && current.str() == value) return;
  if (git_config_set_string(local_cfg.get(), name, value.c_str()) != 0) {
    throw StoreError(std::string("Failed to set ") + name + " of " + repo_path.string() + ": " +
                     environment::git2_message(-1));
  }
}

// Points the repository's own core.hooksPath at the directory (absolute: git takes a relative
// value relative to wherever a hook runs, which for a linked worktree is the worktree).
void set_local_hooks_path(const std::filesystem::path& repo_path, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  if (ec) return;
  set_local(repo_path, "core.hooksPath", absolute.lexically_normal().string());
}

}  // namespace

std::string_view reference_transaction_script() { return kScript; }

std::filesystem::path hooks_dir(const std::filesystem::path& repo_path) {
  std::filesystem::path fallback = repo_path / "hooks";
  environment::git2_init();
  git_repository* raw = nullptr;
  if (environment::git_door::open_ext(&raw, repo_path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                      nullptr) != 0) return fallback;
  environment::RepoPtr repo(raw);
  git_config* cfg = nullptr;
  if (git_repository_config(&cfg, repo.get()) != 0) return fallback;
  environment::ConfigPtr all(cfg);
  git_config* local = nullptr;
  if (git_config_open_level(&local, all.get(), GIT_CONFIG_LEVEL_LOCAL) != 0) return fallback;
  environment::ConfigPtr local_cfg(local);
  environment::Git2Buf value;
  if (git_config_get_path(&value.buf, local_cfg.get(), "core.hooksPath") != 0) return fallback;
  std::filesystem::path p = value.str();
  if (p.empty()) return fallback;
  return p.is_absolute() ? p : repo_path / p;
}

bool install_reference_transaction_hook(const std::filesystem::path& repo) {
  std::filesystem::path dir = hooks_dir(repo);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw StoreError("Failed to create hooks directory " + dir.string() + ": " + ec.message(), ec);
  bool written = write_script(dir / "reference-transaction", kScript);
  for (std::string_view name : kChainedHooks) written = write_script(dir / std::string(name), kChainScript) || written;
  set_local_hooks_path(repo, dir);
  // The user's own `git status` and `git diff` in a session's worktree read this configuration:
  // a repository the agent nests there is its commit, never entered (its own configuration, the
  // agent's, would name the monitor and filters git runs in it).
  set_local(repo, "diff.ignoreSubmodules", "dirty");
  set_maintenance_rules(repo);
  return written;
}

void set_maintenance_rules(const std::filesystem::path& repo) {
  // A sandbox hides a session's refs by their directories, which hides nothing once a gc has packed
  // them into the one packed-refs file every agent reads; a commit-graph of every reachable commit
  // would name every session's commits in a file of the shared objects.
  set_local(repo, "gc.packRefs", "false");
  set_local(repo, "gc.writeCommitGraph", "false");
  set_local(repo, "fetch.writeCommitGraph", "false");
}

std::string_view chain_script() { return kChainScript; }

}  // namespace vornelith::ruzorivuv::guard_hook
