#include "common/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "common/utf8.hpp"

namespace vornelith::paths {

namespace {

std::filesystem::path xdg(const char* var, const char* fallback) {
  // Without a home directory there is no user directory at all, whatever the variable says.
  std::filesystem::path home = home_dir();
  const char* v = std::getenv(var);
  // The XDG rules ignore relative values.
  if (v && *v && v[0] == '/') return v;
  return home / fallback;
}

}  // namespace

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw std::runtime_error("Cannot determine the home directory");
}

std::filesystem::path store_home() {
  if (const char* v = std::getenv("VORNELITH_HOME"); v && *v && utf8::is_valid(v)) return v;
  try {
    return home_dir() / ".vornelith";
  } catch (const std::exception&) {
    return ".vornelith";
  }
}

std::filesystem::path data_dir() { return xdg("XDG_DATA_HOME", ".local/share") / kAppIdentifier; }
std::filesystem::path config_dir() { return xdg("XDG_CONFIG_HOME", ".config") / "vornelith"; }
std::filesystem::path run_temp_dir() { return data_dir() / "tmp"; }

std::filesystem::path resolve_data_dir() {
  if (const char* dir = std::getenv("VORNELITH_DATA_DIR"); dir && utf8::is_valid(dir)) return dir;
  if (!std::getenv("XDG_DATA_HOME") && !std::getenv("HOME")) throw DataDirError("HOME not set");
  // The desktop application's own directory, so that both always agree.
  return data_dir();
}

}  // namespace vornelith::paths
