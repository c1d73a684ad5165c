#include "common/running_app.hpp"

#include <unistd.h>

#include <limits>
#include <string>
#include <system_error>

#include "common/utf8.hpp"

namespace vornelith {

std::optional<uint32_t> parse_pid(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<uint32_t> find_running_app(const std::filesystem::path& proc_root, uint32_t self) {
  std::error_code ec;
  std::filesystem::directory_iterator it(proc_root, ec);
  if (ec) return std::nullopt;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto pid = parse_pid(utf8::to_valid(it->path().filename().native()));
    if (!pid || *pid == self) continue;
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(proc_root / std::to_string(*pid) / "exe", link_ec);
    if (link_ec) continue;
    const std::string name = target.filename().native();
    if (utf8::is_valid(name) && name == kAppExecutableName) return pid;
  }
  return std::nullopt;
}

std::optional<uint32_t> find_running_app() {
  return find_running_app("/proc", static_cast<uint32_t>(::getpid()));
}

}  // namespace vornelith
