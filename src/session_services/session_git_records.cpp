#include "session_services/session_git_records.hpp"

#include <mutex>
#include <shared_mutex>

#include "common/session_ids.hpp"
#include "common/time.hpp"
#include "environment/git_door.hpp"
#include "events/events.hpp"
#include "process/process_manager.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "session_services/session_events.hpp"
#include "state/database_slot.hpp"

namespace vornelith::session_services {

void install_session_git_records(state::AppState& app) {
  std::weak_ptr<state::DatabaseSlot> database = app.database_slot;
  std::weak_ptr<process::ProcessManager> processes = app.processes;
  std::weak_ptr<events::EventHub> hub = app.events;
  environment::git_door::SessionRecords records;
  records.lookup = [database](std::string_view sid) -> std::optional<environment::git_door::SessionRecord> {
    auto slot = database.lock();
    if (!slot) return std::nullopt;
    std::vector<db::Row> rows;
    {
      std::shared_lock lock(slot->mutex);
      if (!slot->database) return std::nullopt;
      rows = slot->database->query(
          "SELECT s.id AS id, p.clone_url AS clone_url FROM sessions_v2 s JOIN projects p ON p.id = s.project_id");
    }
    for (const auto& row : rows) {
      auto id = row.get<std::string>("id");
      if (short_sid_for_session_id(id) != sid) continue;
      auto url = row.get<std::optional<std::string>>("clone_url");
      if (!url) return std::nullopt;
      const auto home = ruzorivuv::repo_path::vornelith_home();
      auto store = ruzorivuv::repo_path::bare_repo_path_from_url(home, *url);
      if (!store) return std::nullopt;
      return environment::git_door::SessionRecord{id, std::string(sid),
                                                   ruzorivuv::worktree::session_worktree_path(home, sid), *store};
    }
    return std::nullopt;
  };
  records.notice = [processes, hub](const std::string& session_id, const std::string& text) {
    process::LogLine line{now_rfc3339(), "git", "git", text};
    if (auto p = processes.lock()) p->add_log_line(session_id, line);
    if (auto h = hub.lock()) events::emit_event(*h, kSessionLog, SessionLogPayload<process::LogLine>{session_id, line});
  };
  environment::git_door::set_session_records(std::move(records));
}

}  // namespace vornelith::session_services
