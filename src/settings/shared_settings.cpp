/*
 * Keeps every access to the settings document behind one reader-writer lock, with file work done
 * under the exclusive lock.
 */
#include "settings/shared_settings.hpp"

#include <mutex>

#include "settings/config_file.hpp"

namespace vornelith::settings {

AppConfig read_settings(const SharedSettings& shared) {
  std::shared_lock lock(shared.mutex);
  return shared.config;
}

void load_settings(SharedSettings& shared) {
  std::unique_lock lock(shared.mutex);
  shared.config = load_config(CleanupSave::Persist);
}

void update_settings(SharedSettings& shared, const std::function<void(AppConfig&)>& change,
                     const std::function<void()>& on_saved) {
  // The mutex is not recursive, so neither `change` nor `on_saved` may call these functions on the
  // same `shared`.
  std::unique_lock lock(shared.mutex);
  AppConfig next = shared.config;
  change(next);
  save_config(next);
  shared.config = std::move(next);
  if (on_saved) on_saved();
}

}  // namespace vornelith::settings
