#include "app/deletion_aggregation.hpp"

#include <algorithm>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "events/events.hpp"
#include "session_services/session_events.hpp"
#include "environment/git2.hpp"
#include "environment/git_cli.hpp"
#include "ruzorivuv/device.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/tombstones.hpp"
#include "session/session_manager.hpp"
#include "state/database_slot.hpp"

namespace vornelith::app {
namespace {

namespace stdfs = std::filesystem;
auto logger() { return log::get("vornelith::app"); }

std::string text(const stdfs::path& path) { return utf8::to_valid(path.native()); }

std::shared_ptr<session::SessionManager> manager_of(const state::AppState& app) {
  std::lock_guard lock(app.session_service_slot->mutex);
  return app.session_service_slot->manager;
}

std::string short_sid_of(const std::string& id) { return is_short_sid(id) ? id : short_sid_from_uuid(id); }

void backfill_known_markers(state::AppState& app, const RepositoryGroup& group, const stdfs::path& bare,
                            const std::string& device, const std::string& clone_url,
                            const std::optional<environment::GitRemoteAuth>& credentials) {
  std::vector<session::SessionInfo> sessions;
  if (auto manager = manager_of(app)) sessions = manager->list_sessions();
  std::erase_if(sessions, [&](const session::SessionInfo& s) {
    return std::find(group.project_ids.begin(), group.project_ids.end(), s.project_id) == group.project_ids.end();
  });
  environment::RepoPtr repo;
  try {
    repo = ruzorivuv::tombstone::open_bare(bare);
  } catch (...) {
    logger()->debug("ruzorivuv deletion aggregation: open bare {} for backfill pre-pass failed: {}", text(bare),
                    current_error_chain());
  }
  for (const auto& s : sessions) {
    const std::string sid = short_sid_of(s.id);
    if (repo) {
      const std::string ref = "refs/vornelith/users/" + device + "/known/" + sid;
      git_oid oid;
      if (git_reference_name_to_id(&oid, repo.get(), ref.c_str()) != 0) {
        try {
          ruzorivuv::tombstone::write_device_known(bare, sid, device);
        } catch (...) {
          logger()->warn("ruzorivuv deletion aggregation: backfill known marker for {} failed: {}", sid,
                         current_error_chain());
          continue;
        }
      }
    }
    if (credentials) push_backfilled_known_marker(bare, sid, device, *credentials, clone_url);
  }
}

void promote_soft_deletes(const stdfs::path& bare, const std::string& clone_url,
                          const std::optional<environment::GitRemoteAuth>& credentials) {
  std::vector<ruzorivuv::SessionMeta> records;
  try {
    records = ruzorivuv::SessionMeta::list_in_project_from_refs(bare);
  } catch (...) {
    logger()->debug("ruzorivuv deletion aggregation: list meta refs in {} failed: {}", text(bare), current_error_chain());
  }
  const auto markers = records.empty() ? std::map<std::string, ruzorivuv::tombstone::DeviceMarkers>{}
                                       : ruzorivuv::tombstone::device_markers_by_session(bare);
  for (const auto& record : records) {
    std::string sid = record.short_sid;
    if (sid.empty() && record.session_id && !record.session_id->empty()) sid = short_sid_of(*record.session_id);
    if (sid.empty()) continue;
    if (!ruzorivuv::tombstone::should_finalize_soft_delete(bare, sid, markers)) continue;
    try {
      ruzorivuv::tombstone::write_session_tombstone(bare, sid, std::nullopt, "aggregation: all devices deleted", false);
    } catch (...) {
      logger()->warn("ruzorivuv deletion aggregation: write tombstone for {} failed: {}", sid, current_error_chain());
      continue;
    }
    logger()->info("ruzorivuv deletion aggregation: promoted {} to repo-soft-deleted", sid);
    if (credentials) push_promoted_tombstone(bare, sid, *credentials, clone_url);
  }
}

void remove_stragglers(state::AppState& app, const stdfs::path& bare) {
  for (const auto& sid : ruzorivuv::tombstone::list_all_tombstoned_short_sids(bare)) {
    if (!ruzorivuv::tombstone::is_session_permanently_deleted(bare, sid)) continue;
    // Work made here after the delete (before this device learnt of it) outlives it: the next
    // fetch brings the session back everywhere.
    if (auto newer = ruzorivuv::tombstone::work_after_permanent_delete(bare, sid)) {
      logger()->info("ruzorivuv deletion aggregation: session {} deleted for good elsewhere stays: its line holds {}, "
                     "made after the delete",
                     sid, environment::oid_to_hex(*newer));
      continue;
    }
    std::vector<std::string> candidates{sid};
    bool recorded = false;
    try {
      auto record = ruzorivuv::SessionMeta::load(bare, sid);
      recorded = true;
      if (record.session_id && !record.session_id->empty() && *record.session_id != sid)
        candidates.push_back(*record.session_id);
    } catch (...) {
      // A record that does not load adds nothing.
    }
    auto manager = manager_of(app);
    if (!manager) continue;
    std::optional<std::string> found;
    for (const auto& id : candidates) {
      if (manager->get_session(id)) {
        found = id;
        break;
      }
    }
    if (!found) {
      // Held by no session here: its record and refs left in the store (taken before the delete
      // arrived) are refs no device lists.
      if (!recorded) continue;
      try {
        if (ruzorivuv::tombstone::delete_session_refs(bare, sid) > 0)
          logger()->info("ruzorivuv deletion aggregation: the refs of session {}, deleted for good, went", sid);
      } catch (...) {
        logger()->warn("ruzorivuv deletion aggregation: ref cleanup for {} failed: {}", sid, current_error_chain());
      }
      continue;
    }
    std::optional<session::SessionInfo> removed;
    try {
      removed = manager->delete_session(*found);
    } catch (...) {
      logger()->warn("ruzorivuv deletion aggregation: straggler delete row for {} failed: {}", sid,
                     current_error_chain());
      continue;
    }
    if (!removed) continue;
    manager->cleanup_deleted_session(*found, *removed, false, true);
    try {
      ruzorivuv::tombstone::delete_session_refs(bare, sid);
    } catch (...) {
      logger()->warn("ruzorivuv deletion aggregation: straggler ref cleanup for {} failed: {}", sid,
                     current_error_chain());
    }
    events::emit_event(*app.events, session_services::kSessionsDeleted,
                       session_services::SessionDeletedWithReasonPayload{*found, "permanent_remote"});
  }
}

}  // namespace

void run_ruzorivuv_deletion_aggregation(state::AppState& app, const RepositoryGroup& group, const std::string& clone_url,
                                        const std::optional<environment::GitRemoteAuth>& credentials,
                                        const stdfs::path& store_home) {
  const stdfs::path home = store_home.empty() ? ruzorivuv::repo_path::vornelith_home() : store_home;
  auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(home, clone_url);
  if (!bare) return;
  std::optional<std::string> device;
  {
    std::shared_lock lock(app.database_slot->mutex);
    device = ruzorivuv::device::local_device_id_from_db(app.database_slot->database ? &*app.database_slot->database
                                                                                   : nullptr);
  }
  if (device) backfill_known_markers(app, group, *bare, *device, clone_url, credentials);
  promote_soft_deletes(*bare, clone_url, credentials);
  remove_stragglers(app, *bare);
}

}  // namespace vornelith::app
