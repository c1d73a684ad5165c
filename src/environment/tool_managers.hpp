#pragma once
// Tool version managers: which ones are installed on this machine and which ones a project uses
// (does its tree hold one of their marker files). Detection reads no state and logs nothing.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::environment::version_manager {

// The order of the values is the order of detection and of precedence.
enum class VersionManager : std::uint8_t { Mise, Direnv, Volta, Fnm, Nvm, Asdf, Pyenv, Rbenv };

inline constexpr std::array<VersionManager, 8> kAllManagers{
    VersionManager::Mise, VersionManager::Direnv, VersionManager::Volta, VersionManager::Fnm,
    VersionManager::Nvm,  VersionManager::Asdf,   VersionManager::Pyenv, VersionManager::Rbenv};

// "Mise", "Direnv", ...: the text of a value in JSON and in log lines.
std::string_view manager_name(VersionManager manager);
// The marker file names of a manager, in the order they are credited.
const std::vector<std::string>& manager_markers(VersionManager manager);
bool requires_trust(VersionManager manager);

// The ten marker names the walk looks for.
const std::vector<std::string>& marker_names();

struct DetectedManager {
  VersionManager manager{};
  std::filesystem::path executable_path;  // for nvm: its "nvm.sh"
  // Marker files credited to this manager, grouped by marker in marker order.
  std::vector<std::filesystem::path> config_files;
  bool has_project_config = false;
  bool requires_trust = false;
};

// Marker name -> full paths of every file found under that name.
using MarkerMap = std::map<std::string, std::vector<std::filesystem::path>>;

// HOME, else the account database, else USERPROFILE, else "/"; invalid UTF-8 replaced.
std::string home_dir_string();

// The manager's executable: for nvm "nvm.sh" in NVM_DIR (else ~/.nvm), for the others the
// program on the application's PATH.
std::optional<std::filesystem::path> find_executable(VersionManager manager);

// The walk: marker files in `root` and its directories down to depth 5, never entering dot
// directories (except ".mise"), dependency or build directories, nor following symbolic links.
MarkerMap find_config_dirs(const std::filesystem::path& root);

// Whether "package.json" in `dir` parses as JSON with a top-level "volta" member.
bool check_volta_config(const std::filesystem::path& dir);

// The walk with "package.json" kept only where it declares Volta; empty when the walk fails.
MarkerMap find_project_markers(const std::filesystem::path& root);

// Every installed manager once, in value order, with the marker files it is credited with. A
// marker shared by two managers counts only for the earlier one that uses the project.
std::vector<DetectedManager> detect_for_project(const std::filesystem::path& dir);

// The same for a tree that cannot be walked (a bare repository): `known` names the markers that
// exist. "package.json" never counts for Volta, and config_files stays empty.
std::vector<DetectedManager> detect_tools_with_known_files(const std::set<std::string>& known);

// The interface's form: [{"manager", "executable_path", "has_project_config", "requires_trust"}].
// Throws Error "path contains invalid UTF-8 characters" for an executable path that is not UTF-8.
codec::Json to_json(const std::vector<DetectedManager>& managers);

}  // namespace vornelith::environment::version_manager

namespace vornelith::codec {
template <>
inline constexpr std::array<std::pair<environment::version_manager::VersionManager, std::string_view>, 8>
    kEnumNames<environment::version_manager::VersionManager>{{
        {environment::version_manager::VersionManager::Mise, "Mise"},
        {environment::version_manager::VersionManager::Direnv, "Direnv"},
        {environment::version_manager::VersionManager::Volta, "Volta"},
        {environment::version_manager::VersionManager::Fnm, "Fnm"},
        {environment::version_manager::VersionManager::Nvm, "Nvm"},
        {environment::version_manager::VersionManager::Asdf, "Asdf"},
        {environment::version_manager::VersionManager::Pyenv, "Pyenv"},
        {environment::version_manager::VersionManager::Rbenv, "Rbenv"},
    }};
}  // namespace vornelith::codec
