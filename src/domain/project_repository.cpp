#include "domain/project_repository.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "common/log.hpp"

namespace vornelith::domain {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::domain::project_repository"); }

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::optional<std::string> read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The git directory whose info/exclude governs the repository, or none.
std::optional<stdfs::path> git_dir_of(const stdfs::path& repo) {
  std::error_code ec;
  const stdfs::path dot_git = repo / ".git";
  if (stdfs::is_directory(dot_git, ec)) return dot_git;
  if (!stdfs::is_regular_file(dot_git, ec)) return std::nullopt;
  auto text = read_text(dot_git);
  if (!text) return std::nullopt;
  std::string content = trim(*text);
  constexpr std::string_view kPrefix = "gitdir:";
  if (content.rfind(kPrefix, 0) != 0) return std::nullopt;
  stdfs::path pointer = trim(std::string_view(content).substr(kPrefix.size()));
  if (pointer.is_relative()) pointer = repo / pointer;
  // A linked worktree points at <main>/.git/worktrees/<name>: the main .git holds the shared exclude.
  if (pointer.has_parent_path() && pointer.parent_path().has_parent_path()) {
    const stdfs::path grand = pointer.parent_path().parent_path();
    if (stdfs::exists(grand / "info", ec) || stdfs::exists(grand / "refs", ec)) return grand;
  }
  if (stdfs::is_directory(pointer, ec)) return pointer;
  return std::nullopt;
}

}  // namespace

void ensure_git_exclude(const stdfs::path& repo_path) {
  auto git_dir = git_dir_of(repo_path);
  if (!git_dir) return;
  const stdfs::path info = *git_dir / "info";
  std::error_code ec;
  stdfs::create_directories(info, ec);
  if (ec) {
    logger()->warn("Failed to create .git/info/: {}", ec.message());
    return;
  }
  const stdfs::path exclude = info / "exclude";
  const std::string existing = read_text(exclude).value_or("");
  std::istringstream lines(existing);
  for (std::string line; std::getline(lines, line);) {
    if (trim(line) == kLogsExcludeEntry) return;
  }
  std::string append;
  if (!existing.empty() && existing.back() != '\n') append += '\n';
  append += kLogsExcludeEntry;
  append += '\n';
  std::ofstream out(exclude, std::ios::binary | std::ios::app);
  if (!out) {
    logger()->warn("Failed to write .git/info/exclude: {}", std::strerror(errno));
    return;
  }
  out << append;
  out.flush();
  if (!out) logger()->warn("Failed to write .git/info/exclude: {}", std::strerror(errno));
}

}  // namespace vornelith::domain
