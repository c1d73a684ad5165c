#include "mcp/token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"

namespace vornelith::mcp {

namespace {

constexpr size_t kTokenBytes = 32;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::optional<std::string> read_token(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::string text = trimmed(fs::read_file(file));
  if (!is_token_text(text)) return std::nullopt;
  // Only this user may read it.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  return text;
}

}  // namespace

bool is_token_text(std::string_view text) {
  if (text.size() != 2 * kTokenBytes) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string installation_token(const std::filesystem::path& data_dir) {
  const auto file = data_dir / kTokenFileName;
  if (auto token = read_token(file)) return *token;
  fs::create_private_dirs(data_dir);
  std::string token = hex_encode(random_bytes(kTokenBytes));
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    // O_EXCL: when another process made it first, that one is the token.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST)
      throw std::runtime_error("Failed to create tool server token file " + file.string() + ": " + std::strerror(errno));
    if (fd >= 0) {
      bool ok = ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size()) && ::fsync(fd) == 0;
      ::close(fd);
      if (!ok) {
        ::unlink(file.c_str());
        throw std::runtime_error("Failed to write tool server token file " + file.string());
      }
      return token;
    }
    if (auto made = read_token(file)) return *made;
  }
  log::get("vornelith::mcp")->warn("Tool server token file {} was damaged; a new token replaces it", file.string());
  fs::atomic_write(file, token, 0600);
  return token;
}

}  // namespace vornelith::mcp
