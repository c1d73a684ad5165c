#pragma once
// The initialisation steps that every run of the application goes through before it serves.

#include <filesystem>
#include <memory>
#include <optional>

#include "db/database.hpp"

namespace vornelith::app {

struct AppInit {
  std::filesystem::path data_dir;
  // The program database, migrated; always set when initialize() returns.
  std::optional<db::Database> database;
};

// Creates the data directory (0700), opens the secret store in it, opens the program database in
// it and brings its schema up to date. Throws on failure.
AppInit initialize();

}  // namespace vornelith::app
