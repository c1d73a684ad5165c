#pragma once
// The program's one settings document, shared by every task through the application state.
// Readers take the lock shared and copy; every change holds it exclusively from the change until
// the file is saved, so saves never overlap and nobody sees a document that is not on disk.

#include <functional>
#include <shared_mutex>

#include "settings/app_config.hpp"

namespace vornelith::settings {

struct SharedSettings {
  mutable std::shared_mutex mutex;
  AppConfig config;
};

// A copy of the current document.
AppConfig read_settings(const SharedSettings& shared);

// Start-up: loads config.yaml under the write lock, saving its clean-ups. On failure the document
// stays as it was (the defaults at start-up) and the error is thrown for the caller to log.
void load_settings(SharedSettings& shared);

// Applies `change` to a copy under the write lock and saves it; only a saved document replaces the
// shared one. `on_saved` runs before the lock is released (to publish the change). A failed save
// throws and leaves everything as it was.
void update_settings(SharedSettings& shared, const std::function<void(AppConfig&)>& change,
                     const std::function<void()>& on_saved = {});

}  // namespace vornelith::settings
