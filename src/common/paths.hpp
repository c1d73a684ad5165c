#pragma once
// Where the application keeps its files, after the XDG base directories.

#include <filesystem>
#include <stdexcept>

namespace vornelith::paths {

// The application identifier; the data directory is named after it.
inline constexpr const char* kAppIdentifier = "dev.vornelith.app";

// $XDG_DATA_HOME (else ~/.local/share) / kAppIdentifier
std::filesystem::path data_dir();
// $XDG_CONFIG_HOME (else ~/.config) / "vornelith"
std::filesystem::path config_dir();
// Where the program's own runs of agents and merge tools keep their temporary files:
// data_dir()/"tmp". Unlike /tmp, no sandboxed agent may reach it. Creates nothing.
std::filesystem::path run_temp_dir();
std::filesystem::path home_dir();
// The session store's home: $VORNELITH_HOME when set (valid UTF-8, not empty), else ~/.vornelith
// (".vornelith" when no home directory is known). Creates nothing.
std::filesystem::path store_home();

// No data directory can be named from the environment.
class DataDirError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The data directory the tools work on: $VORNELITH_DATA_DIR as given when set (and valid UTF-8),
// else data_dir(). Throws DataDirError("HOME not set") when neither XDG_DATA_HOME nor HOME is set.
std::filesystem::path resolve_data_dir();

}  // namespace vornelith::paths
