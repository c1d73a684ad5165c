#pragma once
// A recursive file-system watcher over inotify, reporting on a thread of its own: every directory
// below a watched root is watched, directories made later included.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vornelith::file_sync {

struct WatchEvent {
  // What the file synchronisation acts on; access, metadata and directory events are not reported.
  enum class Kind { Create, Modify, Rename, Remove };
  Kind kind;
  std::filesystem::path path;
};

class RecursiveWatcher {
 public:
  using Handler = std::function<void(const WatchEvent&)>;
  using ErrorHandler = std::function<void(const std::string&)>;

  // Throws std::system_error when the kernel gives no watcher.
  RecursiveWatcher(Handler on_event, ErrorHandler on_error);
  // Stops the thread once it has handed over the changes already queued; no handler runs after
  // this returns.
  ~RecursiveWatcher();
  RecursiveWatcher(const RecursiveWatcher&) = delete;
  RecursiveWatcher& operator=(const RecursiveWatcher&) = delete;

  // Watches `root` and every directory below it (symbolic links to directories are not entered).
  // Files already in a directory that appears later are reported as created.
  // Throws std::system_error when `root` itself cannot be watched; a subdirectory that cannot be
  // is reported to the error handler.
  void watch(const std::filesystem::path& root);

 private:
  void add_tree(const std::filesystem::path& dir, bool report_root_failure);
  void run();
  // Hands over one read of queued events: the bytes read, 0 when none were queued, -1 on failure.
  ssize_t read_events(char* buf, size_t size);

  Handler on_event_;
  ErrorHandler on_error_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  std::mutex mutex_;
  std::map<int, std::filesystem::path> dirs_;  // watch descriptor -> directory
  std::thread thread_;
};

}  // namespace vornelith::file_sync
