#include "ruzorivuv/gitattributes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/fs.hpp"
#include "common/utf8.hpp"
#include "environment/git2.hpp"
#include "ruzorivuv/store_error.hpp"

namespace vornelith::ruzorivuv::gitattributes {

namespace {

constexpr std::string_view kOpen = "# === Vornelith: do not edit ===";
constexpr std::string_view kClose = "# === end Vornelith ===";

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

// The file's text; nullopt when it does not exist or is anything but a regular file (a symbolic
// link, a FIFO, a socket, a device: replaced, neither followed nor waited on). Opened without
// waiting and judged on the descriptor.
std::optional<std::string> read_attributes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return std::nullopt;  // ENXIO: a socket
    std::error_code ec(errno, std::generic_category());
    throw StoreError("Failed to read " + path.string() + ": " + ec.message(), ec);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::error_code ec(errno, std::generic_category());
    ::close(fd);
    throw StoreError("Failed to read " + path.string() + ": " + ec.message(), ec);
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      throw StoreError("Failed to read " + path.string() + ": " + ec.message(), ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!utf8::is_valid(out)) {
    throw StoreError("Failed to read " + path.string() + ": stream did not contain valid UTF-8",
                     std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return out;
}

}  // namespace

std::string compose_with_fence(const std::optional<std::string_view>& existing) {
  if (!existing) return std::string(kFence);
  std::vector<std::string_view> lines = lines_of(*existing);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (trim(lines[i]) != kOpen) {
      out.append(lines[i]).push_back('\n');
      continue;
    }
    // A block runs to the first closing line. An opening line that meets another opening line
    // (or the end of the text) first is unterminated and kept as it is, so that it never swallows
    // the user's lines up to a later block and composing stays idempotent.
    size_t end = i + 1;
    while (end < lines.size() && trim(lines[end]) != kClose && trim(lines[end]) != kOpen) ++end;
    if (end < lines.size() && trim(lines[end]) == kClose) {
      i = end;  // a complete old block is dropped
      continue;
    }
    for (; i < end; ++i) out.append(lines[i]).push_back('\n');
    --i;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.empty()) return std::string(kFence);
  return out + "\n\n" + std::string(kFence);
}

bool enforce_fence_in_index(git_repository* repo, git_index* index) {
  std::string existing;
  if (const git_index_entry* e = git_index_get_bypath(index, ".gitattributes", 0)) {
    git_blob* raw = nullptr;
    environment::git2_check(git_blob_lookup(&raw, repo, &e->id), "Failed to load .gitattributes");
    environment::BlobPtr blob(raw);
    existing = utf8::to_valid(std::string_view(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                               static_cast<size_t>(git_blob_rawsize(blob.get()))));
  }
  std::string composed =
      compose_with_fence(existing.empty() ? std::nullopt : std::optional<std::string_view>(existing));
  if (!existing.empty() && existing == composed) return false;
  git_index_entry entry;
  std::memset(&entry, 0, sizeof entry);
  environment::git2_check(git_blob_create_from_buffer(&entry.id, repo, composed.data(), composed.size()),
                          "Failed to write .gitattributes blob");
  entry.mode = GIT_FILEMODE_BLOB;
  entry.file_size = static_cast<uint32_t>(composed.size());
  entry.path = ".gitattributes";
  environment::git2_check(git_index_add(index, &entry), "Failed to add .gitattributes to the index");
  return true;
}

bool enforce_fence_in_worktree(const std::filesystem::path& worktree) {
  std::filesystem::path path = worktree / ".gitattributes";
  std::optional<std::string> existing = read_attributes(path);
  std::string composed =
      compose_with_fence(existing ? std::optional<std::string_view>(*existing) : std::nullopt);
  if (existing && *existing == composed) return false;
  try {
    fs::atomic_write(path, composed, 0644);
  } catch (const fs::FsError& e) {
    throw StoreError(e.what(), e.code);
  }
  return true;
}

}  // namespace vornelith::ruzorivuv::gitattributes
