#include "app/background_fetch.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/store_refs.hpp"
#include "common/utf8.hpp"
#include "projects/project_repository.hpp"
#include "environment/git_links.hpp"
#include "environment/git_service.hpp"
#include "project_config/loading.hpp"
#include "ruzorivuv/fetch_reconcile.hpp"
#include "ruzorivuv/outbox.hpp"
#include "ruzorivuv/push.hpp"
#include "ruzorivuv/record_push.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/wip_sweep.hpp"

namespace vornelith::app {
namespace {

namespace stdfs = std::filesystem;

auto logger() { return log::get("vornelith::app"); }

std::string text(const stdfs::path& path) { return utf8::to_valid(path.native()); }

// Paths compared component by component, after making both absolute.
bool same_path(const stdfs::path& a, const stdfs::path& b) {
  std::error_code ec;
  stdfs::path x = stdfs::absolute(a, ec).lexically_normal();
  stdfs::path y = stdfs::absolute(b, ec).lexically_normal();
  auto strip = [](stdfs::path p) { return p.has_filename() ? p : p.parent_path(); };
  return strip(x) == strip(y);
}

ruzorivuv::publish::PublishAuth store_auth(const environment::GitRemoteAuth& credentials, const std::string& url) {
  return ruzorivuv::publish::PublishAuth::for_project(credentials, url);
}

}  // namespace

BackgroundFetchOutcome fetch_project_repository(const stdfs::path& path,
                                                const std::optional<environment::GitRemoteAuth>& credentials,
                                                const std::optional<std::string>& clone_url, bool sync_store,
                                                const FetchOptions& options) {
  BackgroundFetchOutcome outcome;
  projects::ensure_git_exclude(path);
  std::optional<environment::GitService> git;
  try {
    git.emplace(environment::GitService::open(path.string()));
  } catch (...) {
    return outcome;
  }
  try {
    git->fetch_all(credentials, options.git);
    outcome.fetch_ok = true;
  } catch (...) {
    logger()->debug("Background fetch failed for {}: {}", text(path), current_error_chain());
  }
  if (outcome.fetch_ok) {
    try {
      git->normalize_managed_base_branches(project_config::managed_base_branches(path));
    } catch (...) {
      logger()->warn("Failed to normalize managed base refs for {}: {}", text(path), current_error_chain());
    }
  }
  try {
    git->fast_forward_local_branches();
  } catch (...) {
    logger()->debug("Fast-forward of local branches failed for {}: {}", text(path), current_error_chain());
  }
  environment::git_cli::run_maintenance_if_needed(path, options.git);

  if (!sync_store || !clone_url || clone_url->empty()) return outcome;
  const stdfs::path home = options.store_home.empty() ? ruzorivuv::repo_path::vornelith_home() : options.store_home;
  auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(home, *clone_url);
  if (!bare) return outcome;
  // Logs never carry the URL's user name or password.
  const std::string shown_url = environment::redact_url(*clone_url);
  logger()->debug("ruzorivuv project sync: fetch start path={} bare={} url={}", text(path), text(*bare), shown_url);
  bool store_fetched = false;
  try {
    if (auto error = ruzorivuv::bare_fetch::fetch_ruzorivuv_bare_repo(*bare, *clone_url, credentials, options.git)) {
      outcome.ruzorivuv_error = *error;
    } else {
      store_fetched = true;
    }
  } catch (...) {
    outcome.ruzorivuv_error = current_error_chain();
  }
  if (store_fetched) {
    logger()->debug("ruzorivuv project sync: fetch ok path={} bare={}", text(path), text(*bare));
  } else {
    outcome.ruzorivuv_error = environment::redact_urls_in_text(*outcome.ruzorivuv_error);
    logger()->warn("ruzorivuv project sync: fetch failed path={} bare={} url={}: {}", text(path), text(*bare),
                   shown_url, *outcome.ruzorivuv_error);
  }
  if (!same_path(*bare, path)) environment::git_cli::run_maintenance_if_needed(*bare, options.git);
  // A tool that replaced the store's config, packed-refs, shallow or info files by a plain file
  // (not through its link), or git that removed one, took it from running sandboxed agents: put
  // back behind its link, they read it again.
  {
    std::error_code dir_ec;
    const stdfs::path common = stdfs::is_directory(*bare / ".git", dir_ec) ? *bare / ".git" : *bare;
    if (stdfs::is_directory(stdfs::symlink_status(store_refs::top_files_place(common), dir_ec)) &&
        !environment::git_links::place_top_files(common))
      logger()->debug("Store {}: its config or packed-refs stays at the top for now (a lock held)", text(*bare));
  }
  std::error_code ec;
  if (stdfs::exists(*bare, ec)) {
    try {
      auto swept = ruzorivuv::wip_sweep::sweep_orphan_wip_refs(*bare);
      if (!swept.deleted.empty())
        logger()->info("ruzorivuv wip-sweep: removed {} orphan WIP ref(s) from {}", swept.deleted.size(), text(*bare));
    } catch (...) {
      logger()->debug("ruzorivuv wip-sweep: skip {} ({})", text(*bare), current_error_chain());
    }
  } else {
    logger()->debug("ruzorivuv wip-sweep: skip {} ({})", text(*bare), "no store repository");
  }
  if (!store_fetched || !credentials) return outcome;

  try {
    size_t pushed = ruzorivuv::publish::push_all_session_meta(*bare, store_auth(*credentials, *clone_url));
    logger()->debug("ruzorivuv project sync: session ref push ok path={} bare={} refs={}", text(path), text(*bare),
                    pushed);
  } catch (...) {
    const std::string error = environment::redact_urls_in_text(current_error_chain());
    logger()->warn("ruzorivuv project sync: session ref push failed path={} bare={}: {}", text(path), text(*bare),
                   error);
    outcome.ruzorivuv_error = "ruzorivuv session ref push failed: " + error;
  }
  try {
    size_t pushed = ruzorivuv::tombstone::push_pending_lifecycle_ops(*bare, store_auth(*credentials, *clone_url));
    if (pushed > 0)
      logger()->debug("ruzorivuv project sync: lifecycle push ok path={} bare={} refs={}", text(path), text(*bare),
                      pushed);
  } catch (...) {
    const std::string error = environment::redact_urls_in_text(current_error_chain());
    logger()->warn("ruzorivuv project sync: lifecycle push failed path={} bare={}: {}", text(path), text(*bare), error);
    outcome.ruzorivuv_error = "ruzorivuv lifecycle push failed: " + error;
  }
  return outcome;
}

void maintain_project_repository(const stdfs::path& path, const std::optional<std::string>& clone_url,
                                 const FetchOptions& options) {
  for (const auto& repository : maintained_repositories(path, clone_url, options))
    environment::git_cli::run_maintenance_if_needed(repository, options.git);
}

std::vector<stdfs::path> maintained_repositories(const stdfs::path& path, const std::optional<std::string>& clone_url,
                                                 const FetchOptions& options) {
  std::vector<stdfs::path> repositories{path};
  if (!clone_url || clone_url->empty()) return repositories;
  const stdfs::path home = options.store_home.empty() ? ruzorivuv::repo_path::vornelith_home() : options.store_home;
  auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(home, *clone_url);
  std::error_code ec;
  if (bare && !same_path(*bare, path) && stdfs::exists(*bare, ec)) repositories.push_back(*bare);
  return repositories;
}

void push_backfilled_known_marker(const stdfs::path& bare, const std::string& short_sid, const std::string& device_id,
                                  const environment::GitRemoteAuth& credentials, const std::string& clone_url) {
  try {
    ruzorivuv::tombstone::push_device_known(bare, short_sid, device_id, store_auth(credentials, clone_url));
  } catch (...) {
    logger()->debug(
        "ruzorivuv deletion aggregation: backfill known marker push for {}  failed (will retry next tick): {}",
        short_sid, environment::redact_urls_in_text(current_error_chain()));
  }
}

void push_promoted_tombstone(const stdfs::path& bare, const std::string& short_sid,
                             const environment::GitRemoteAuth& credentials, const std::string& clone_url) {
  try {
    ruzorivuv::tombstone::push_session_tombstone(bare, short_sid, store_auth(credentials, clone_url));
  } catch (...) {
    logger()->debug("ruzorivuv deletion aggregation: tombstone push for {}  failed (will retry next tick): {}",
                    short_sid, environment::redact_urls_in_text(current_error_chain()));
  }
}

}  // namespace vornelith::app
