/*
 * Gives a subdomain and a port to the sessions of one project that have none yet. Candidate ids
 * are collected from memory first; each is then matched to the project through its environment,
 * stored in the database and copied back into memory. The database slot stays locked throughout,
 * and the sessions lock is taken inside it for short steps only.
 */
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/environments.hpp"
#include "db/project_entities.hpp"
#include "db/runtime_settings.hpp"
#include "session/session_manager.hpp"
#include "state/database_slot.hpp"

namespace vornelith::session {

std::vector<std::pair<std::string, std::string>> SessionManager::allocate_project_domains(
    const std::string& project_id) {
  std::shared_lock slot(database_->mutex);
  if (!database_->database) throw Error::internal("Database not initialized");
  const db::Database& db = *database_->database;
  const std::string slug = db::slugify(db::get_project(db, project_id).name);

  std::vector<std::string> ids;
  {
    std::shared_lock lock(sessions_mutex_);
    for (const auto& [id, info] : sessions_)
      if (!info.subdomain) ids.push_back(id);
  }
  std::vector<std::pair<std::string, std::string>> allocated;
  for (const auto& id : ids) {
    std::string environment_id;
    std::optional<std::string> branch;
    {
      std::shared_lock lock(sessions_mutex_);
      auto it = sessions_.find(id);
      // The sessions lock was released after collecting the ids, so a session may be gone by now.
      if (it == sessions_.end()) continue;
      environment_id = it->second.environment_id;
      branch = it->second.branch_name;
    }
    try {
      if (db::get_environment(db, environment_id).project_id != project_id) continue;
    } catch (const std::exception&) {
      continue;  // no environment (an empty id never has one), or its row cannot be read
    }
    std::string label;
    if (branch) {
      // Only the part after the last slash counts: branch "feature/Login" in a project with slug
      // "shop" gives "login.shop".
      const auto slash = branch->rfind('/');
      label = slash == std::string::npos ? *branch : branch->substr(slash + 1);
    } else {
      label = id.substr(0, 8);
    }
    const std::string subdomain = utf8::to_lower(label + "." + slug);
    // The port is chosen and stored in one write, so a session created meanwhile cannot take it.
    const int32_t port = db::assign_session_domain(db, id, subdomain);
    {
      std::unique_lock lock(sessions_mutex_);
      // Looked up again, since the session may have been removed during the database write.
      if (auto it = sessions_.find(id); it != sessions_.end()) {
        it->second.subdomain = subdomain;
        it->second.assigned_port = port;
      }
    }
    log::get("vornelith::session")->info("Allocated domain for existing session {}: {} port {}", id, subdomain, port);
    allocated.emplace_back(id, subdomain);
  }
  return allocated;
}

}  // namespace vornelith::session
