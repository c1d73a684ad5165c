#pragma once
// Copy-pattern files (".env" and the like) kept the same across a project's session worktrees: a
// change in one worktree is stored in the database and written into the others; every other
// change in a worktree is announced, at most once per quiet period, as "session:workspace_changed".

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "events/events.hpp"
#include "file_sync/watcher.hpp"

namespace vornelith::runtime {
class Runtime;
}
namespace vornelith::state {
struct DatabaseSlot;
}

namespace vornelith::file_sync {

struct FileSyncOptions {
  std::chrono::milliseconds workspace_debounce{250};
  std::chrono::milliseconds copy_delay{200};
};

class FileSyncManager {
 public:
  // The database slot is the application's; tasks run on the runtime while it lives.
  FileSyncManager(std::shared_ptr<state::DatabaseSlot> database, std::weak_ptr<runtime::Runtime> runtime,
                  FileSyncOptions options = {});
  ~FileSyncManager();

  void set_data_dir(std::optional<std::filesystem::path> dir);
  // Events are emitted only once this is set; changes are stored and copied before too.
  void set_app_handle(std::shared_ptr<events::EventHub> events);

  // Builds the project's watcher afresh from its project file and active sessions and replaces the
  // previous one; with no worktree to watch, removes it. Failures are logged.
  void ensure_watching(const std::string& project_id, const std::filesystem::path& repo_path);
  void stop_watching(const std::string& project_id);
  void shutdown();

  bool is_watching(const std::string& project_id) const;

  struct Shared;  // what the manager, its watchers and their tasks share

 private:
  std::shared_ptr<Shared> shared_;
};

// The pattern equals the path, or has no "/" and equals its last component.
bool matches_copy_pattern(std::string_view relative_path, const std::vector<std::string>& patterns);
// Some component is ".git", "dist", ".next", "target", ".turbo" or "node_modules".
bool should_ignore_workspace_change_path(const std::filesystem::path& relative_path);
// The session's worktree in the session store (store_home/w/<short id>, with a ".git"), else in
// the data directory (data_dir/worktrees/<project>/<session>), else nothing.
std::optional<std::filesystem::path> active_worktree_path_for_session(const std::filesystem::path& store_home,
                                                                      const std::optional<std::filesystem::path>& data_dir,
                                                                      std::string_view project_id,
                                                                      std::string_view session_id);

// The content of a regular file read without following a link and without waiting on a FIFO
// (the file may be anyone's, a sandboxed agent's among them); nothing otherwise, with the cause.
std::optional<std::string> read_regular(const std::filesystem::path& file, std::string& error);

// Writes `content` to `file_path` in every active session worktree of the project but the excluded
// session's. Only a stored path that stays inside a worktree is written, only over a regular file,
// through a temporary file and a rename; equal content is left alone. Failures are logged.
void sync_db_content_to_worktrees(const db::Database& db, std::string_view project_id, std::string_view file_path,
                                  std::string_view content, const std::optional<std::filesystem::path>& data_dir,
                                  const std::optional<std::string>& excluded_session,
                                  const std::optional<std::filesystem::path>& store_home = std::nullopt);

}  // namespace vornelith::file_sync
