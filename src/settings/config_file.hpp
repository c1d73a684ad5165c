#pragma once
// The settings file config.yaml in the settings directory (XDG_CONFIG_HOME/vornelith), the
// themes directory beside it, and the load and atomic save of the document. Every failure is
// Error::config ("Configuration error: ...").

#include <filesystem>
#include <string>
#include <string_view>

#include "common/codec.hpp"
#include "settings/app_config.hpp"

namespace vornelith::settings {

inline constexpr const char* kConfigFileName = "config.yaml";
inline constexpr const char* kConfigTempFileName = "config.yaml.tmp";
inline constexpr const char* kThemesDirName = "themes";

// Fail with "Could not determine config directory" when no home directory is found.
std::filesystem::path config_path();
std::filesystem::path themes_dir();

// Whether load_config may write the clean-ups it makes back to the file. Only a caller holding
// the settings write lock may (start-up, through SharedSettings); every other loader keeps them
// in memory, so its save can never overlap a command's.
enum class CleanupSave { InMemory, Persist };

// Reads config.yaml: no file (or one that cannot even be looked at) gives the default document;
// an unreadable or invalid file fails and is remembered, so that the next save keeps it as
// config.yaml.bad-<UTC time> instead of only overwriting it. Then removes legacy sandbox entries
// and moves the legacy code font into the three font records.
AppConfig load_config(CleanupSave cleanup = CleanupSave::InMemory);

// Writes the whole document through config.yaml.tmp (0600) renamed over config.yaml (0600);
// the settings directory is created 0700 when missing. Callers that change the shared document
// hold the settings write lock until this returns (the temporary file has one fixed name).
void save_config(const AppConfig& config);

// The document as the settings file holds it: YAML, the web remote's password protected.
std::string config_to_yaml(const AppConfig& config);
// Reads the text of a settings file; throws codec::DecodeError with the reader's message. A
// protected password that this installation cannot reveal reads as empty (and is logged, without
// the value).
AppConfig config_from_yaml(std::string_view text);

// The two clean-ups of loading; each returns true when it changed the document.
bool remove_legacy_sandbox_entries(AppConfig& config);
bool move_legacy_code_font(AppConfig& config);

}  // namespace vornelith::settings
