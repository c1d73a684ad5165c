#pragma once
// Images pasted into a terminal: saved as "vornelith-paste-<uuid>.<ext>" so the agent can open the
// path typed into its terminal: a session's in its own paste directory, which only its profile
// grants (a sandboxed agent's /tmp is its own, or shared with every other agent), a paste of no
// session in the program's own directory beside those, which no profile grants; stale ones
// (over an hour old) cleaned at the next paste there; read back only from those directories and
// with that prefix.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.hpp"

namespace vornelith::pty_runtime {

inline constexpr std::string_view kPastePrefix = "vornelith-paste-";
inline constexpr std::chrono::seconds kPasteStaleAge{3600};

// Below "<data dir>/paste-images", the directory of the pastes of no session: not a session id
// (session_paste_dir takes none that begins with a dot).
inline constexpr std::string_view kNoSessionPasteDir = ".no-session";

std::string_view paste_extension(std::string_view mime_type);
// The path as text (invalid UTF-8 replaced), backslashes as slashes.
std::string shape_paste_path(const std::filesystem::path& path);
// Deletes prefixed files modified before now - 1 hour; never fails. `now` is injectable for tests.
void cleanup_stale_paste_images(const std::filesystem::path& dir,
                                std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

// Where a paste for `session_id` goes (made 0700): the session's paste directory, sandboxed or
// not; else (no id, no such session) kNoSessionPasteDir. Internal Error without a data directory.
std::filesystem::path paste_dir(const state::AppState& app, const std::optional<std::string>& session_id);

// Saves the bytes as a new paste file in `dir`; the shaped path.
std::string pty_paste_image(std::string_view data, std::string_view mime_type, const std::filesystem::path& dir);
// The clipboard's image as PNG bytes; nothing without an image.
std::optional<std::string> pty_read_clipboard_image(const state::AppState& app);
// The clipboard's image saved as a new paste file (where paste_dir says); nothing without an image.
std::optional<std::string> pty_save_clipboard_image_to_path(const state::AppState& app,
                                                            const std::optional<std::string>& session_id = {});
// A paste file's bytes: only directly in a paste directory (a session's or that of no session).
std::string pty_read_paste_image_bytes(const state::AppState& app, std::string_view path);
std::optional<std::string> pty_read_clipboard_text(const state::AppState& app);

// 8-bit RGBA pixels as a PNG file.
std::string encode_png_rgba(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba);

}  // namespace vornelith::pty_runtime
