#pragma once
// The initialisation steps that every run of the application goes through before it serves.

#include <filesystem>
#include <memory>

namespace vornelith::app {

struct AppInit {
  std::filesystem::path data_dir;
};

// Creates the data directory (0700) and opens the secret store in it. Throws on failure.
AppInit initialize();

}  // namespace vornelith::app
