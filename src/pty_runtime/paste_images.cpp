#include "pty_runtime/paste_images.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include "common/beneath.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "session_services/sandboxed_launch.hpp"
#include "session_services/session_services.hpp"

namespace vornelith::pty_runtime {

namespace stdfs = std::filesystem;

namespace {

// A pasted image larger than this is no paste of ours.
constexpr size_t kPasteReadLimit = size_t{64} << 20;

// Exclusively, never through a link, readable by the user alone.
void write_new_file(const stdfs::path& path, std::string_view data, std::string_view failure) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error::internal(std::string(failure) + std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw Error::internal(std::string(failure) + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    throw Error::internal(std::string(failure) + std::strerror(err));
  }
}

stdfs::path new_paste_path(const stdfs::path& dir, std::string_view extension) {
  return dir / (std::string(kPastePrefix) + new_uuid_v4() + "." + std::string(extension));
}

stdfs::path canonical_or_same(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path c = stdfs::canonical(p, ec);
  return ec ? p : c;
}

// `p` lies below `dir`, by whole components.
bool below(const stdfs::path& p, const stdfs::path& dir) {
  auto rel = p.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

void put_u32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out.append(body);
  put_u32(out, static_cast<uint32_t>(
                   ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

std::shared_ptr<state::Clipboard> open_clipboard(const state::AppState& app) {
  std::function<std::shared_ptr<state::Clipboard>()> open;
  {
    std::lock_guard lock(app.clipboard->mutex);
    open = app.clipboard->open;
  }
  if (!open) throw Error::internal("clipboard init failed: no clipboard is attached");
  try {
    auto clipboard = open();
    if (!clipboard) throw Error::internal("clipboard init failed: no clipboard is attached");
    return clipboard;
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error::internal(std::string("clipboard init failed: ") + e.what());
  }
}

}  // namespace

std::string_view paste_extension(std::string_view mime_type) {
  if (mime_type == "image/jpeg" || mime_type == "image/jpg") return "jpg";
  if (mime_type == "image/gif") return "gif";
  if (mime_type == "image/bmp") return "bmp";
  if (mime_type == "image/webp") return "webp";
  return "png";
}

std::string shape_paste_path(const stdfs::path& path) {
  std::string text = utf8::to_valid(path.string());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

void cleanup_stale_paste_images(const stdfs::path& dir, stdfs::file_time_type now) {
  const auto cutoff = now - kPasteStaleAge;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    if (!utf8::is_valid(name) || !name.starts_with(kPastePrefix)) continue;
    std::error_code mec;
    auto modified = stdfs::last_write_time(it->path(), mec);
    if (mec) continue;
    if (modified < cutoff) stdfs::remove(it->path(), mec);
  }
}

stdfs::path paste_dir(const state::AppState& app, const std::optional<std::string>& session_id) {
  if (!app.data_dir) throw Error::internal("Failed to write paste image: the data directory is not initialized");
  std::optional<session_services::SessionInfo> session;
  if (session_id && app.session_manager) {
    std::shared_lock lock(app.session_manager->mutex);
    if (app.session_manager->manager) session = app.session_manager->manager->get_session(*session_id);
  }
  std::optional<stdfs::path> dir;
  if (session) dir = session_services::sandboxed_launch::session_paste_dir(app, session->id);
  // A paste of no session (or of one without a directory) stays the program's: no profile grants
  // that directory, as the shared /tmp would be every agent's.
  if (!dir) dir = *app.data_dir / session_services::sandboxed_launch::kPasteDirName / std::string(kNoSessionPasteDir);
  try {
    fs::create_private_dirs(*dir);
    stdfs::permissions(*dir, stdfs::perms::owner_all);
  } catch (const std::exception& e) {
    throw Error::internal(std::string("Failed to write paste image: ") + e.what());
  }
  return *dir;
}

std::string pty_paste_image(std::string_view data, std::string_view mime_type, const stdfs::path& dir) {
  auto path = new_paste_path(dir, paste_extension(mime_type));
  cleanup_stale_paste_images(dir);
  write_new_file(path, data, "Failed to write paste image: ");
  return shape_paste_path(path);
}

std::string encode_png_rgba(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
  const size_t row = static_cast<size_t>(width) * 4;
  if (rgba.size() != row * height) throw Error::internal("png pixel write failed: pixel data does not match the size");
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, width);
  put_u32(header, height);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  put_chunk(out, "IHDR", header);
  std::string raw;
  raw.reserve((row + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');  // no filter
    raw.append(reinterpret_cast<const char*>(rgba.data() + y * row), row);
  }
  uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  if (::compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    throw Error::internal("png pixel write failed: compression failed");
  }
  packed.resize(size);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", "");
  return out;
}

std::optional<std::string> pty_read_clipboard_image(const state::AppState& app) {
  auto clipboard = open_clipboard(app);
  std::optional<state::Clipboard::Image> image;
  try {
    image = clipboard->read_image();
  } catch (const std::exception& e) {
    throw Error::internal(std::string("clipboard image read failed: ") + e.what());
  }
  if (!image) return std::nullopt;
  if (image->width >= (uint64_t{1} << 32)) {
    throw Error::internal("clipboard image width too large: " + std::to_string(image->width));
  }
  if (image->height >= (uint64_t{1} << 32)) {
    throw Error::internal("clipboard image height too large: " + std::to_string(image->height));
  }
  return encode_png_rgba(static_cast<uint32_t>(image->width), static_cast<uint32_t>(image->height), image->rgba);
}

std::optional<std::string> pty_save_clipboard_image_to_path(const state::AppState& app,
                                                            const std::optional<std::string>& session_id) {
  auto png = pty_read_clipboard_image(app);
  if (!png) return std::nullopt;
  const stdfs::path dir = paste_dir(app, session_id);
  cleanup_stale_paste_images(dir);
  auto path = new_paste_path(dir, "png");
  write_new_file(path, *png, "failed to write paste image: ");
  return shape_paste_path(path);
}

std::string pty_read_paste_image_bytes(const state::AppState& app, std::string_view path) {
  std::error_code ec;
  stdfs::path resolved = stdfs::canonical(stdfs::path(path), ec);
  if (ec) throw Error::internal("paste image not found: " + ec.message());
  // Only directly in one of the paste directories (a session's, or that of no session).
  bool in_paste_dir = false;
  if (app.data_dir) {
    const stdfs::path pastes = canonical_or_same(*app.data_dir / session_services::sandboxed_launch::kPasteDirName);
    auto rel = resolved.lexically_relative(pastes);
    in_paste_dir = below(resolved, pastes) && std::distance(rel.begin(), rel.end()) == 2;
  }
  if (!in_paste_dir) throw Error::internal("paste image path is not in a paste directory");
  std::string name = resolved.filename().string();
  if (!utf8::is_valid(name) || !name.starts_with(kPastePrefix)) {
    throw Error::internal("paste image filename does not match expected prefix");
  }
  // Read in the directory it was found in, with no link followed: a name swapped for a link after
  // the check above reads nothing else.
  try {
    auto bytes = fs::beneath::Root(resolved.parent_path()).read_regular(name, kPasteReadLimit);
    if (!bytes) throw Error::internal(std::string("failed to read paste image: ") + std::strerror(ENOENT));
    return *bytes;
  } catch (const fs::beneath::Error& e) {
    throw Error::internal("failed to read paste image: " + e.code().message());
  }
}

std::optional<std::string> pty_read_clipboard_text(const state::AppState& app) {
  auto clipboard = open_clipboard(app);
  try {
    return clipboard->read_text();
  } catch (const std::exception& e) {
    throw Error::internal(std::string("clipboard text read failed: ") + e.what());
  }
}

}  // namespace vornelith::pty_runtime
