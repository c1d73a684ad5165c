#pragma once
// The project document built from what the database keeps for a project: its commands, its copy
// patterns and its web_app flag. The fallback of the project commands while a project has no
// readable document on its configuration branch.

#include <string>

#include "db/database.hpp"
#include "project_config/project_config.hpp"

namespace vornelith::project_config {

// Version 1, the project's web_app, its commands by name and its copy patterns by pattern (byte
// order); no git, tracker or tool-server section. A project without copy patterns gains the
// ".env" row first, so it comes back like the default document. Throws Error: "not_found"
// ("Project not found: <id>") or "database".
ProjectConfig migrate_from_db(const db::Database& db, const std::string& project_id);

}  // namespace vornelith::project_config
