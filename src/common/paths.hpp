#pragma once
// Where the application keeps its files, after the XDG base directories.

#include <filesystem>

namespace vornelith::paths {

// The application identifier; the data directory is named after it.
inline constexpr const char* kAppIdentifier = "dev.vornelith.app";

// $XDG_DATA_HOME (else ~/.local/share) / kAppIdentifier
std::filesystem::path data_dir();
// $XDG_CONFIG_HOME (else ~/.config) / "vornelith"
std::filesystem::path config_dir();
std::filesystem::path home_dir();
// The session store's home: $VORNELITH_HOME when set (valid UTF-8, not empty), else ~/.vornelith
// (".vornelith" when no home directory is known). Creates nothing.
std::filesystem::path store_home();

}  // namespace vornelith::paths
