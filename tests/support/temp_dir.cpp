#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace vornelith::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path(), "vornelith-test-") {}

TempDir::TempDir(const std::filesystem::path& parent, const std::string& prefix) {
  std::string templ = (parent / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(templ.data()))
    throw std::system_error(errno, std::generic_category(), "cannot make a directory in " + parent.string());
  path_ = std::filesystem::canonical(templ);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only files (git objects); make everything removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& rel, const std::string& content) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [k, v] : saved_) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

HermeticHome::HermeticHome() {
  env_.set("HOME", dir_.path().string());
  env_.set("XDG_DATA_HOME", (dir_.path() / ".local/share").string());
  env_.set("XDG_CONFIG_HOME", (dir_.path() / ".config").string());
  env_.set("XDG_CACHE_HOME", (dir_.path() / ".cache").string());
  env_.set("VORNELITH_HOME", (dir_.path() / ".vornelith").string());
  env_.set("GIT_CONFIG_NOSYSTEM", "1");
  env_.set("GIT_CONFIG_GLOBAL", (dir_.path() / ".gitconfig").string());
  // The agents' own homes follow HOME.
  for (const char* name : {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "GEMINI_CLI_HOME", "VORNELITH_MCP_TOKEN"})
    env_.set(name, std::nullopt);
}

}  // namespace vornelith::testing
