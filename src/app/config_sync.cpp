#include "app/config_sync.hpp"

#include "wiki/git_wiki.hpp"

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "events/events.hpp"
#include "projects/project_config_branch.hpp"
#include "environment/git_service.hpp"
#include "project_config/loading.hpp"
#include "project_config/project_config.hpp"
#include "sandbox/profile_builder.hpp"
#include "state/database_slot.hpp"

namespace vornelith::app {
namespace {

namespace stdfs = std::filesystem;

struct ProjectConfigUpdatedPayload {
  std::string project_id;
  std::optional<db::Project> project;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("project_id", &ProjectConfigUpdatedPayload::project_id),
                           field("project", &ProjectConfigUpdatedPayload::project));
  }
};

}  // namespace


void sync_project_config(state::AppState& app, const RepositoryGroup& group,
                         const std::optional<environment::GitRemoteAuth>& credentials) {
  std::optional<std::string> text;
  try {
    text = projects::reconcile_config_branch(group.path, credentials);
  } catch (...) {
    return;
  }
  if (!text) return;
  project_config::ProjectConfig config;
  try {
    config = project_config::parse_project_config_yaml(*text);
  } catch (...) {
    return;
  }
  std::shared_lock lock(app.database_slot->mutex);
  if (!app.database_slot->database) return;
  const db::Database& db = *app.database_slot->database;
  for (const auto& id : group.project_ids) {
    std::optional<db::Project> project;
    try {
      project = db::get_project(db, id);
    } catch (...) {
      events::emit_event(*app.events, "project:config_updated", ProjectConfigUpdatedPayload{id, std::nullopt});
      continue;
    }
    if (project->web_app != config.web_app) {
      try {
        db::UpdateProject update;
        update.web_app = config.web_app;
        db::update_project(db, id, update);
        try {
          project = db::get_project(db, id);
        } catch (...) {
          // The old row is still worth announcing.
        }
      } catch (...) {
        // The update failed: the row as it stands is announced.
      }
    }
    events::emit_event(*app.events, "project:config_updated", ProjectConfigUpdatedPayload{id, project});
  }
}

namespace git_wiki {

stdfs::path cache_dir(const forge::ForgeInfo& info) {
  return wiki::GitWiki(info.hostname, info.owner, info.repo, std::nullopt, info.forge_type).cache_dir();
}

void background_fetch(const forge::ForgeInfo& info, const std::optional<environment::GitRemoteAuth>& credentials) {
  wiki::background_fetch(info.hostname, info.owner, info.repo, credentials);
}

}  // namespace git_wiki
}  // namespace vornelith::app
