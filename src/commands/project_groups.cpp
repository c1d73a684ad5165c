#include "commands/project_groups.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "projects/project_events.hpp"
#include "events/events.hpp"

namespace vornelith::commands {

namespace {

std::vector<db::ProjectGroup> list_project_groups(state::AppState& app) {
  return db::list_project_groups(app.database());
}

db::ProjectGroup create_project_group(state::AppState& app, std::string name) {
  db::ProjectGroup group = db::create_project_group(app.database(), name);
  events::emit_event(*app.events, "project_groups:created", group);
  return group;
}

db::ProjectGroup update_project_group(state::AppState& app, std::string id, std::optional<std::string> name,
                                      std::optional<int32_t> sort_order) {
  db::ProjectGroup group = db::update_project_group(app.database(), id, name, sort_order);
  events::emit_event(*app.events, "project_groups:updated", group);
  return group;
}

void delete_project_group(state::AppState& app, std::string id) {
  db::Database database = app.database();
  std::vector<std::string> members;
  for (const db::Project& p : db::list_projects(database))
    if (p.group_id == id) members.push_back(p.id);
  db::delete_project_group(database, id);
  // The former members as they are stored now (ungrouped), in the list's name order.
  projects::ProjectGroupDeletedPayload payload{id, {}};
  for (db::Project& p : db::list_projects(database))
    if (std::find(members.begin(), members.end(), p.id) != members.end()) payload.projects.push_back(std::move(p));
  events::emit_event(*app.events, "project_groups:deleted", payload);
}

void set_project_group(state::AppState& app, std::string project_id, std::optional<std::string> group_id) {
  db::set_project_group(app.database(), project_id, group_id);
  events::emit_event(*app.events, "projects:group_changed", projects::ProjectGroupChangedPayload{project_id, group_id});
}

}  // namespace

void register_project_group_commands(CommandTable& table) {
  table.add("list_project_groups", list_project_groups);
  table.add("create_project_group", create_project_group, {"name"});
  table.add("update_project_group", update_project_group, {"id", "name", "sort_order"});
  table.add("delete_project_group", delete_project_group, {"id"});
  table.add("set_project_group", set_project_group, {"project_id", "group_id"});
}

}  // namespace vornelith::commands
