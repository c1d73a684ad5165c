#pragma once
// A private temporary directory removed at the end of the test, and a hermetic environment
// (HOME and the XDG directories inside it) for code that resolves user paths.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vornelith::testing {

class TempDir {
 public:
  // In TMPDIR (else /tmp).
  TempDir();
  // In `parent`, which must exist: `prefix` and six random characters.
  TempDir(const std::filesystem::path& parent, const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
  // Writes a file (creating parents) and returns its path.
  std::filesystem::path write(const std::string& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// A private directory with a short path, for UNIX sockets (a socket's path holds at most 107
// bytes): below /tmp whatever TMPDIR says, so that a checkout or a TMPDIR of any length fits.
class SocketDir : public TempDir {
 public:
  SocketDir() : TempDir("/tmp", "vs-") {}
};

// Sets environment variables for the life of the object and restores them after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and VORNELITH_HOME inside a temp dir.
class HermeticHome {
 public:
  HermeticHome();
  const std::filesystem::path& home() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace vornelith::testing
