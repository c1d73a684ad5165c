#include "project_config/loading.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"

namespace vornelith::project_config {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void read_failure(const std::string& why) { throw Error::config("Failed to read project config: " + why); }

std::string os_message(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The worktree's document text, or nothing when the path does not exist (its metadata cannot be
// read). The file may come from anyone who can push to the remote, so only a regular file inside
// the repository, of bounded size, is read: never a FIFO or device, never through a symlink that
// leads out of the repository.
std::optional<std::string> read_worktree_document(const fs::path& dir) {
  const fs::path path = dir / kConfigPath;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;

  if (S_ISDIR(st.st_mode)) read_failure(os_message(EISDIR));
  if (!S_ISREG(st.st_mode)) read_failure(std::string(kConfigPath) + " is not a regular file");

  std::error_code ec;
  const fs::path real_dir = fs::canonical(dir, ec);
  if (ec) read_failure(os_message(ec.value()));
  const fs::path real_path = fs::canonical(path, ec);
  if (ec) read_failure(os_message(ec.value()));
  const fs::path inside = real_path.lexically_relative(real_dir);
  if (inside.empty() || *inside.begin() == "..")
    read_failure(std::string(kConfigPath) + " leads outside the repository");

  vornelith::fs::UniqueFd fd(::open(real_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) read_failure(os_message(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) read_failure(os_message(errno));
  // The file that was checked must be the file that is read.
  if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    read_failure(std::string(kConfigPath) + " changed while it was read");

  auto too_large = [] { read_failure(fmt::format("{} is larger than {} bytes", kConfigPath, kMaxDocumentBytes)); };
  if (static_cast<uint64_t>(opened.st_size) > kMaxDocumentBytes) too_large();
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_failure(os_message(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxDocumentBytes) too_large();
  }
  if (!utf8::is_valid(text)) read_failure("stream did not contain valid UTF-8");
  return text;
}

// The copy on the local configuration branch; any failure there means no document.
std::optional<ProjectConfig> read_branch_document(const fs::path& dir) {
  try {
    auto bytes = read_file_from_ref(dir, std::string(kConfigRef), std::string(kConfigPath), kMaxDocumentBytes);
    if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
    return parse_project_config_yaml(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<ProjectConfig> load_project_config(const fs::path& dir) {
  std::optional<std::string> text = read_worktree_document(dir);
  if (!text) return read_branch_document(dir);
  try {
    return parse_project_config_yaml(*text);
  } catch (const codec::DecodeError& e) {
    throw Error::config(std::string("Failed to parse project config: ") + e.what());
  }
}

ProjectConfig load_project_config_or_default(const fs::path& dir) {
  auto config = load_project_config(dir);
  return config ? std::move(*config) : ProjectConfig::default_document();
}

DevProdBranches resolve_dev_prod_branches(const fs::path& dir) {
  std::optional<ProjectGitConfig> git;
  try {
    if (auto config = load_project_config(dir)) git = std::move(config->git);
  } catch (const std::exception&) {
    // An unreadable document counts as none.
  }
  if (git && git->development_branch && git->production_branch)
    return {*git->development_branch, git->production_branch};

  DevProdBranches detected{"main", std::nullopt};
  try {
    environment::RepoPtr repo = environment::open_repository(dir.string());
    detected = detect_default_branches(repo.get());
  } catch (const std::exception&) {
    // No repository: "main" and no production branch.
  }
  if (!git) return detected;
  return {git->development_branch.value_or(detected.development),
          git->production_branch ? git->production_branch : detected.production};
}

std::vector<std::string> managed_base_branches(const fs::path& dir) {
  DevProdBranches branches = resolve_dev_prod_branches(dir);
  std::vector<std::string> out{branches.development};
  if (branches.production && *branches.production != branches.development) out.push_back(*branches.production);
  return out;
}

}  // namespace vornelith::project_config
