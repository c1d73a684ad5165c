#include "ruzorivuv/guard_hook.hpp"

#include "common/fs.hpp"
#include "environment/git2.hpp"
#include "ruzorivuv/store_error.hpp"

namespace vornelith::ruzorivuv::guard_hook {

namespace {

constexpr std::string_view kScript = R"(#!/bin/sh
# Vornelith session store guard hook (reference-transaction).
# Vornelith installs this hook automatically and rewrites it whenever its built-in script
# changes, so local edits are overwritten.
# It refuses ref changes made by the git program in this repository and its linked worktrees
# unless they came through the Vornelith git shim. Vornelith's own in-process ref writes do not
# run hooks and pass.
case "$1" in
  prepared)
    if [ "${VORNELITH_GIT_SHIM_INVOKED:-}" = "1" ]; then
      exit 0
    fi
    echo "Vornelith: direct ref modification is not allowed in this repository." >&2
    echo "Use the Vornelith MCP tools or UI affordances instead." >&2
    echo "See the substrate design (Category A4) for the full list of allowed operations." >&2
    exit 1
    ;;
  *)
    exit 0
    ;;
esac
)";

}  // namespace

std::string_view reference_transaction_script() { return kScript; }

std::filesystem::path hooks_dir(const std::filesystem::path& repo_path) {
  std::filesystem::path fallback = repo_path / "hooks";
  environment::git2_init();
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, repo_path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return fallback;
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
  std::filesystem::path hook = dir / "reference-transaction";
  try {
    if (fs::read_file(hook) == kScript) return false;
  } catch (const fs::FsError&) {
    // Missing or unreadable: written below.
  }
  try {
    fs::atomic_write(hook, kScript, 0755);
  } catch (const fs::FsError& e) {
    throw StoreError(e.what(), e.code);
  }
  return true;
}

}  // namespace vornelith::ruzorivuv::guard_hook
