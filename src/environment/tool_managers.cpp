/*
 * Works out which version managers are installed and which of them a project uses. A directory
 * walk collects marker files by name, package.json entries that do not declare Volta are dropped,
 * and one shared loop credits the remaining markers to managers in enum order. The two public
 * detections differ only in the callback they hand to that loop: one looks in the result of the
 * walk, the other in a set of names from the caller.
 */
#include "environment/tool_managers.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/error.hpp"
#include "common/subprocess.hpp"
#include "common/utf8.hpp"

namespace vornelith::environment::version_manager {

namespace fs = std::filesystem;

namespace {

// The root is depth 0, so in a/b/c/d/e the directory e is at depth 5: its files are still matched,
// but nothing below it is visited.
constexpr int kMaxEnterDepth = 4;  // directories at depth <= 4 have their subdirectories entered

// Tested on subdirectories only, so a root that is itself named "build" is still walked. ".mise"
// is let through because the marker .mise/config.toml lies inside it.
bool excluded_dir(const std::string& name) {
  static const std::set<std::string> kExcluded{"node_modules", "bower_components", "target", "vendor", "build",
                                               "dist",         "out",              "venv",   "__pycache__"};
  if (!name.empty() && name[0] == '.' && name != ".mise") return true;
  return kExcluded.count(name) > 0;
}

const char* program_name(VersionManager m) {
  switch (m) {
    case VersionManager::Mise: return "mise";
    case VersionManager::Direnv: return "direnv";
    case VersionManager::Volta: return "volta";
    case VersionManager::Fnm: return "fnm";
    case VersionManager::Nvm: return "nvm";
    case VersionManager::Asdf: return "asdf";
    case VersionManager::Pyenv: return "pyenv";
    case VersionManager::Rbenv: return "rbenv";
  }
  return "";
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string_view manager_name(VersionManager manager) {
  for (const auto& [value, name] : codec::kEnumNames<VersionManager>)
    if (value == manager) return name;
  return "";
}

// The references point to function statics and stay valid until the program exits. .tool-versions
// is shared by Mise and Asdf, .nvmrc by Fnm and Nvm, so detection has to keep track of claims. A
// marker added here must also go into marker_names(), or the walk will not collect it.
const std::vector<std::string>& manager_markers(VersionManager manager) {
  static const std::vector<std::string> kMise{"mise.toml", ".mise.toml", ".mise/config.toml", ".tool-versions"};
  static const std::vector<std::string> kDirenv{".envrc"};
  static const std::vector<std::string> kVolta{"package.json"};
  static const std::vector<std::string> kFnm{".node-version", ".nvmrc"};
  static const std::vector<std::string> kNvm{".nvmrc"};
  static const std::vector<std::string> kAsdf{".tool-versions"};
  static const std::vector<std::string> kPyenv{".python-version"};
  static const std::vector<std::string> kRbenv{".ruby-version"};
  switch (manager) {
    case VersionManager::Mise: return kMise;
    case VersionManager::Direnv: return kDirenv;
    case VersionManager::Volta: return kVolta;
    case VersionManager::Fnm: return kFnm;
    case VersionManager::Nvm: return kNvm;
    case VersionManager::Asdf: return kAsdf;
    case VersionManager::Pyenv: return kPyenv;
    case VersionManager::Rbenv: return kRbenv;
  }
  return kRbenv;
}

bool requires_trust(VersionManager manager) {
  return manager == VersionManager::Mise || manager == VersionManager::Direnv;
}

const std::vector<std::string>& marker_names() {
  static const std::vector<std::string> kNames{"mise.toml",     ".mise.toml", ".mise/config.toml", ".tool-versions",
                                               ".envrc",        ".node-version", ".nvmrc",         "package.json",
                                               ".python-version", ".ruby-version"};
  return kNames;
}

std::string home_dir_string() {
  if (auto home = env_value("HOME")) return utf8::to_valid(*home);
  // pw_dir points into this buffer, so the text has to be copied out before the function returns.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A return of 0 with a null `found` means that the user has no entry, hence both tests.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return utf8::to_valid(found->pw_dir);
  if (auto profile = env_value("USERPROFILE")) return utf8::to_valid(*profile);
  return "/";
}

std::optional<fs::path> find_executable(VersionManager manager) {
  // nvm is a shell script to be sourced, not a program on PATH, so only the presence of the file
  // is tested.
  if (manager == VersionManager::Nvm) {
    auto dir = env_value("NVM_DIR");
    fs::path candidate = fs::path(dir ? *dir : home_dir_string() + "/.nvm") / "nvm.sh";
    std::error_code ec;
    auto st = fs::status(candidate, ec);
    if (ec || !fs::exists(st)) return std::nullopt;
    return candidate;
  }
  try {
    return find_program(program_name(manager));
  } catch (...) {
    return std::nullopt;
  }
}

MarkerMap find_config_dirs(const fs::path& root) {
  const auto& names = marker_names();
  const std::set<std::string> wanted(names.begin(), names.end());
  MarkerMap found;
  std::vector<std::pair<fs::path, int>> stack{{root, 0}};
  while (!stack.empty()) {
    // Moved out before the pop, because the pushes below may reallocate the stack.
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A directory that cannot be opened is skipped; if it is the root, the result is an empty map.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      auto st = it->symlink_status(type_ec);  // the entry itself: links are neither matched nor entered
      if (type_ec) continue;
      const fs::path& path = it->path();
      std::string name = path.filename().string();
      if (fs::is_directory(st)) {
        if (depth <= kMaxEnterDepth && !excluded_dir(name)) stack.emplace_back(path, depth + 1);
      } else if (fs::is_regular_file(st)) {
        // ".mise/config.toml" holds a slash and so never equals a file name; the branch below
        // recognizes it by its parent directory and files it under the full marker name.
        if (wanted.count(name)) {
          found[name].push_back(path);
        } else if (name == "config.toml" && dir.filename() == ".mise") {
          found[".mise/config.toml"].push_back(path);
        }
      }
    }
  }
  return found;
}

bool check_volta_config(const fs::path& dir) {
  std::ifstream in(dir / "package.json", std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  // With exceptions off, malformed or empty text gives a discarded value, which is not an object,
  // so the answer is false.
  auto value = codec::Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  return value.is_object() && value.contains("volta");
}

MarkerMap find_project_markers(const fs::path& root) {
  try {
    MarkerMap markers = find_config_dirs(root);
    if (auto it = markers.find("package.json"); it != markers.end()) {
      std::vector<fs::path> kept;
      for (const auto& p : it->second)
        if (check_volta_config(p.parent_path())) kept.push_back(p);
      if (kept.empty())
        markers.erase(it);
      else
        it->second = std::move(kept);
    }
    return markers;
  } catch (...) {
    return {};  // a failed walk counts as a tree without markers
  }
}

namespace {

// The shared loop of both detections: `credit` says whether a marker counts for a manager and
// adds what it found; a manager that used the project claims all of its markers.
template <class Credit>
std::vector<DetectedManager> detect(Credit credit) {
  std::vector<DetectedManager> result;
  std::set<std::string> claimed;
  for (VersionManager m : kAllManagers) {
    auto exe = find_executable(m);
    // A manager that is not installed claims nothing: without mise, a .tool-versions file goes to
    // asdf.
    if (!exe) continue;
    DetectedManager d;
    d.manager = m;
    d.executable_path = *exe;
    d.requires_trust = requires_trust(m);
    bool used = false;
    for (const auto& marker : manager_markers(m)) {
      if (claimed.count(marker)) continue;
      if (credit(m, marker, d)) used = true;
    }
    // With mise and asdf both installed and a .tool-versions in the tree, mise claims the name and
    // asdf is reported with has_project_config false.
    if (used) claimed.insert(manager_markers(m).begin(), manager_markers(m).end());
    d.has_project_config = used;
    result.push_back(std::move(d));
  }
  return result;
}

}  // namespace

std::vector<DetectedManager> detect_for_project(const fs::path& dir) {
  const MarkerMap markers = find_project_markers(dir);
  return detect([&](VersionManager, const std::string& marker, DetectedManager& d) {
    auto it = markers.find(marker);
    if (it == markers.end() || it->second.empty()) return false;
    d.config_files.insert(d.config_files.end(), it->second.begin(), it->second.end());
    return true;
  });
}

std::vector<DetectedManager> detect_tools_with_known_files(const std::set<std::string>& known) {
  return detect([&](VersionManager m, const std::string& marker, DetectedManager&) {
    // Volta has no other marker, so here it is listed when installed but never as used by the
    // project.
    if (m == VersionManager::Volta && marker == "package.json") return false;  // its content is not at hand
    return known.count(marker) > 0;
  });
}

codec::Json to_json(const std::vector<DetectedManager>& managers) {
  codec::Json list = codec::Json::array();
  for (const auto& d : managers) {
    std::string exe = d.executable_path.string();
    // One such path fails the whole list, not just its own entry.
    if (!utf8::is_valid(exe)) throw Error::serialization("path contains invalid UTF-8 characters");
    codec::Json o = codec::Json::object();
    o["manager"] = std::string(manager_name(d.manager));
    o["executable_path"] = exe;
    o["has_project_config"] = d.has_project_config;
    o["requires_trust"] = d.requires_trust;
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace vornelith::environment::version_manager
