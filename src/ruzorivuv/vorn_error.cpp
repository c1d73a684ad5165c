#include "ruzorivuv/vorn_error.hpp"

#include <git2.h>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace vornelith::ruzorivuv::vorn {

std::string display_path(const std::filesystem::path& path) { return utf8::to_valid(path.native()); }

VornError VornError::io(const std::filesystem::path& path, std::error_code cause) {
  std::string p = display_path(path);
  return {Kind::Io, fmt::format("io error at {}: {}", p, cause.message()), p, cause};
}

VornError VornError::io(const std::filesystem::path& path, std::string_view cause) {
  std::string p = display_path(path);
  return {Kind::Io, fmt::format("io error at {}: {}", p, cause), p, std::make_error_code(std::errc::io_error)};
}

VornError VornError::git(std::string_view op, std::string_view cause) {
  return {Kind::Git, fmt::format("git op {} failed: {}", op, cause), std::string(op)};
}

VornError VornError::git_last(std::string_view op, int rc) {
  const git_error* e = git_error_last();
  std::string cause = e && e->message ? e->message : fmt::format("libgit2 error {}", rc);
  return git(op, cause);
}

VornError VornError::payload_state_missing(std::string_view checkpoint, const std::filesystem::path& dir) {
  return {Kind::PayloadStateMissing,
          fmt::format("payload state directory is missing for checkpoint {}: {}", checkpoint, display_path(dir))};
}

VornError VornError::payload_state_empty(std::string_view checkpoint, const std::filesystem::path& dir) {
  return {Kind::PayloadStateEmpty,
          fmt::format("payload state directory has no files for checkpoint {}: {}", checkpoint, display_path(dir))};
}

VornError VornError::metadata(std::string_view cause) {
  return {Kind::Metadata, fmt::format("serialize payload metadata: {}", cause)};
}

VornError VornError::recording_too_large() {
  return {Kind::RecordingTooLarge, "recording event is too large to store in a Git provider-compatible checkpoint"};
}

VornError VornError::scrollback_too_large() {
  return {Kind::ScrollbackTooLarge, "scrollback is too large to store in a Git provider-compatible checkpoint"};
}

VornError VornError::agent_history_too_large() {
  return {Kind::AgentHistoryTooLarge, "agent history is too large to store in a Git provider-compatible checkpoint"};
}

VornError VornError::terminal_history_too_large() {
  return {Kind::TerminalHistoryTooLarge,
          "terminal history is too large to store in a Git provider-compatible checkpoint"};
}

VornError VornError::codec(const recording_codec::RecordingCodecError& e) {
  return {Kind::RecordingCodec, fmt::format("recording codec: {}", e.what())};
}

VornError VornError::codec_mismatch() {
  return {Kind::RecordingCodecMismatch, "recording codec round-trip mismatch; refusing to replace raw payload data"};
}

VornError VornError::unsafe_tree_entry(std::string_view name) {
  return {Kind::UnsafeTree, fmt::format("unsafe payload tree: entry name {:?}", utf8::to_valid(name))};
}

VornError VornError::tree_too_deep(int limit) {
  return {Kind::UnsafeTree, fmt::format("unsafe payload tree: nested deeper than {} levels", limit)};
}

}  // namespace vornelith::ruzorivuv::vorn
