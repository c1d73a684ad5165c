#pragma once
// The initialisation steps that every run of the application goes through before it serves.

#include <filesystem>
#include <memory>
#include <optional>

#include "db/database.hpp"
#include "settings/shared_settings.hpp"

namespace vornelith::app {

struct AppInit {
  std::filesystem::path data_dir;
  // The program database, migrated; always set when initialize() returns.
  std::optional<db::Database> database;
  // The user settings, loaded from config.yaml; the defaults when it could not be read.
  std::shared_ptr<settings::SharedSettings> settings = std::make_shared<settings::SharedSettings>();
};

// Creates the data directory (0700), opens the secret store in it, opens the program database in
// it and brings its schema up to date, then loads the settings (a settings file that cannot be
// read is logged and leaves the defaults). Throws on failure.
AppInit initialize();

}  // namespace vornelith::app
