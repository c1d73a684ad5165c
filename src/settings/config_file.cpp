/*
 * Loading reads the file, checks it, decodes it and then applies two clean-ups, which may lead
 * straight back into saving. Saving builds the full text first, sets aside a file that failed to
 * load, and only then replaces it. The two paths share g_failed_loads, guarded by its mutex: a
 * load sets or clears the mark for a path, and the next save acts on it.
 */
#include "settings/config_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/secrets.hpp"
#include "common/utf8.hpp"
#include "common/yaml.hpp"

namespace vornelith::settings {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::settings"); }

stdfs::path settings_dir() {
  try {
    return paths::config_dir();
  } catch (const std::exception&) {
    throw Error::config("Could not determine config directory");
  }
}

std::string describe(const std::error_code& ec) { return ec.message(); }

// Files that failed to load in this process. The first save over such a file moves it aside, so
// a typo in the file costs the user nothing.
std::mutex g_failed_mutex;
std::set<stdfs::path> g_failed_loads;

// A successful load clears the mark, so a file corrected by hand in the meantime is not set aside
// by the next save.
void remember_failed_load(const stdfs::path& path, bool failed) {
  std::lock_guard lock(g_failed_mutex);
  if (failed) g_failed_loads.insert(path);
  else g_failed_loads.erase(path);
}

std::string utc_stamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Keeps the file that failed to load under config.yaml.bad-<time> before a save replaces it. A
// hard link keeps it without touching config.yaml, so a save that then fails leaves the file where
// it was; where links are not possible the file is renamed.
void keep_failed_file(const stdfs::path& path) {
  std::lock_guard lock(g_failed_mutex);
  if (!g_failed_loads.count(path)) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {  // gone meanwhile: nothing to keep
    g_failed_loads.erase(path);
    return;
  }
  std::string base = path.filename().string() + ".bad-" + utc_stamp();
  stdfs::path aside = path.parent_path() / base;
  // The stamp counts whole seconds, so a second file within the same second needs a number: base,
  // then base-1, then base-2. lstat also sees a dangling symbolic link as a taken name.
  for (int n = 1; ::lstat(aside.c_str(), &st) == 0; ++n) aside = path.parent_path() / fmt::format("{}-{}", base, n);
  // After link both names share one file. The kept name retains the old content because saving
  // renames a new file over config.yaml; writing in place would change both.
  if (::link(path.c_str(), aside.c_str()) != 0 && ::rename(path.c_str(), aside.c_str()) != 0) {
    std::error_code ec(errno, std::generic_category());
    throw Error::config("Failed to keep the unreadable config file: " + describe(ec));
  }
  // Reached only once the file is kept; after the throw above the mark stays, so the next save
  // tries again.
  g_failed_loads.erase(path);
  logger()->warn("The settings file could not be read when it was loaded; it was kept as {}", aside.string());
}

// Compared as written, with "~" unexpanded: "~/.ssh/" with a trailing slash does not match and
// stays.
constexpr std::string_view kLegacySandboxPaths[] = {
    "~/go",          "~/.nvm",        "~/.bun",        "~/.rvm",
    "~/.ssh",        "~/.asdf",       "~/.npmrc",      "~/.cargo",
    "~/.pyenv",      "~/.rbenv",      "~/.nuget",      "~/.rustup",
    "~/.dotnet",     "~/.gitconfig",  "~/.config/mise", "~/.local/share/fnm",
    "~/.local/share/gem", "~/.local/share/rtx", "~/.local/share/pnpm", "~/.local/share/mise",
    "~/.local/share/pyenv",
};

constexpr std::string_view kLegacySandboxDomains[] = {
    "api.anthropic.com",     "api.openai.com", "chatgpt.com", "generativelanguage.googleapis.com",
    "oauth2.googleapis.com", "accounts.google.com", "models.dev", "opencode.ai",
    "registry.npmjs.org",    "pypi.org",       "rubygems.org", "crates.io",
};

// Folds only A to Z, independent of locale; other bytes must match exactly. The length test keeps
// b[i] within range.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void try_cleanup_save(const AppConfig& config, CleanupSave cleanup) {
  if (cleanup != CleanupSave::Persist) return;
  try {
    save_config(config);
  } catch (const std::exception& e) {
    // The loaded document already holds the cleaned values; the file catches up at a later save.
    logger()->warn("Could not save the cleaned-up settings: {}", e.what());
  }
}

}  // namespace

stdfs::path config_path() { return settings_dir() / kConfigFileName; }
stdfs::path themes_dir() { return settings_dir() / kThemesDirName; }

std::string config_to_yaml(const AppConfig& config) {
  codec::Json doc = codec::encode(config);
  // Only the encoded copy is changed; the document in memory keeps the plain password. An empty
  // one is written empty.
  if (!config.web_remote.password.empty())
    doc["web_remote"]["password"] = secrets::default_vault()->protect(config.web_remote.password);
  return yaml::emit(doc);
}

AppConfig config_from_yaml(std::string_view text) {
  yaml::YamlDocument doc = yaml::parse(text);
  if (!doc.has_document) return AppConfig{};
  AppConfig config = yaml::decode_document<AppConfig>(doc);
  std::string& password = config.web_remote.password;
  // A password typed into the file as plain text skips this block and is used as it stands; the
  // next save writes it protected.
  if (secrets::Vault::is_protected(password)) {
    try {
      password = secrets::default_vault()->reveal(password);
    } catch (const std::exception& e) {
      // Protected under another installation's key (a file carried over from another machine, or
      // a lost key): only the password is gone, not the whole document. An empty password keeps
      // the web remote from starting until the user sets a new one.
      password.clear();
      logger()->warn("The web remote password in the settings file cannot be read here and is left empty: {}",
                     e.what());
    }
  }
  return config;
}

bool remove_legacy_sandbox_entries(AppConfig& config) {
  auto& paths_list = config.sandbox.allowed_paths;
  auto& domains = config.sandbox.allowed_domains;
  size_t before = paths_list.size() + domains.size();
  std::erase_if(paths_list, [](const std::string& p) {
    return std::find(std::begin(kLegacySandboxPaths), std::end(kLegacySandboxPaths), p) !=
           std::end(kLegacySandboxPaths);
  });
  std::erase_if(domains, [](const std::string& d) {
    return std::any_of(std::begin(kLegacySandboxDomains), std::end(kLegacySandboxDomains),
                       [&](std::string_view host) { return ascii_iequals(d, host); });
  });
  return paths_list.size() + domains.size() != before;
}

bool move_legacy_code_font(AppConfig& config) {
  AppearanceConfig& a = config.appearance;
  if (a.mono_font.empty() && a.code_font_size == 12 && a.code_font_weight == 400 && a.code_line_height == 1.5)
    return false;
  bool moved = false;
  for (FontConfig* font : {&a.agent_font, &a.terminal_font, &a.diff_font}) {
    // Neighbouring doubles around 1.5 lie one epsilon apart, so this accepts exactly 1.5.
    bool untouched = font->font.empty() && font->font_size == 12 && font->font_weight == 400 &&
                     std::fabs(font->line_height - 1.5) < std::numeric_limits<double>::epsilon();
    if (!untouched) continue;
    *font = FontConfig{a.mono_font, a.code_font_size, a.code_font_weight, a.code_line_height};
    moved = true;
  }
  // Example: with code_font_size 14 and a terminal font of size 16, the agent and diff fonts take
  // 14 and the terminal keeps 16. Without the reset, a later load would overwrite a font the user
  // had put back to its defaults. If all three are customised, the old values stay.
  if (moved) {
    a.mono_font.clear();
    a.code_font_size = 12;
    a.code_font_weight = 400;
    a.code_line_height = 1.5;
  }
  return moved;
}

AppConfig load_config(CleanupSave cleanup) {
  stdfs::path path = config_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return AppConfig{};

  AppConfig config;
  // The inner handlers turn faults into Error, so the outer one can mark the file whichever step
  // failed.
  try {
    std::string text;
    try {
      text = fs::read_file(path);
    } catch (const fs::FsError& e) {
      throw Error::config("Failed to read config file: " + describe(e.code));
    }
    if (!utf8::is_valid(text)) throw Error::config("Failed to read config file: stream did not contain valid UTF-8");
    try {
      config = config_from_yaml(text);
    } catch (const codec::DecodeError& e) {
      // The key that failed, then the fault and its place in the file.
      throw Error::config("Failed to parse config file: " + e.with_path());
    }
  } catch (const Error&) {
    remember_failed_load(path, true);
    throw;
  }
  // Must come before the clean-ups: their save would otherwise set aside a file that has just
  // loaded well.
  remember_failed_load(path, false);

  if (remove_legacy_sandbox_entries(config)) try_cleanup_save(config, cleanup);
  if (move_legacy_code_font(config)) try_cleanup_save(config, cleanup);
  return config;
}

void save_config(const AppConfig& config) {
  stdfs::path path = config_path();
  stdfs::path dir = path.parent_path();
  try {
    fs::create_private_dirs(dir);
  } catch (const fs::FsError& e) {
    throw Error::config("Failed to create config directory: " + describe(e.code));
  }
  std::string text;
  try {
    text = config_to_yaml(config);
  } catch (const std::exception& e) {
    throw Error::config(std::string("Failed to serialize config: ") + e.what());
  }
  // Placed after serialising, so a failure there leaves the file and its mark alone, and before
  // the write that replaces the file.
  keep_failed_file(path);
  try {
    // The temporary file lies in the same directory because a rename cannot cross file systems.
    fs::atomic_write(path, text, 0600, dir / kConfigTempFileName);
  } catch (const fs::FsError& e) {
    if (e.step == fs::FsError::Step::Rename) throw Error::config("Failed to rename config file: " + describe(e.code));
    throw Error::config("Failed to write config temp file: " + describe(e.code));
  }
}

}  // namespace vornelith::settings
