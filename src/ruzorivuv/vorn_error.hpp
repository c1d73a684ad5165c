#pragma once
// The one error of the payload store. Its display text is what callers log and show.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "ruzorivuv/recording_codec.hpp"

namespace vornelith::ruzorivuv::vorn {

class VornError : public std::runtime_error {
 public:
  enum class Kind {
    Io,                       // "io error at {path}: {cause}"
    Git,                      // "git op {op} failed: {cause}"
    PayloadStateMissing,      // "payload state directory is missing for checkpoint {}: {}"
    PayloadStateEmpty,        // "payload state directory has no files for checkpoint {}: {}"
    Metadata,                 // "serialize payload metadata: {}"
    RecordingTooLarge,
    ScrollbackTooLarge,
    AgentHistoryTooLarge,
    TerminalHistoryTooLarge,
    RecordingCodec,           // "recording codec: {}"
    RecordingCodecMismatch,
    UnsafeTree,               // "unsafe payload tree: {reason}" (a fetched tree that could write elsewhere)
  };

  Kind kind() const { return kind_; }
  // Io: the path involved (display form) and the cause.
  const std::string& path() const { return detail_; }
  std::error_code io_code() const { return code_; }
  // Git: the step that failed.
  const std::string& op() const { return detail_; }

  static VornError io(const std::filesystem::path& path, std::error_code cause);
  // An Io error whose cause is only a text (an ordinal overflow, a failed clean-up).
  static VornError io(const std::filesystem::path& path, std::string_view cause);
  static VornError git(std::string_view op, std::string_view cause);
  // A Git error carrying libgit2's last error message.
  static VornError git_last(std::string_view op, int rc);
  static VornError payload_state_missing(std::string_view checkpoint, const std::filesystem::path& dir);
  static VornError payload_state_empty(std::string_view checkpoint, const std::filesystem::path& dir);
  static VornError metadata(std::string_view cause);
  static VornError recording_too_large();
  static VornError scrollback_too_large();
  static VornError agent_history_too_large();
  static VornError terminal_history_too_large();
  static VornError codec(const recording_codec::RecordingCodecError& e);
  static VornError codec_mismatch();
  // A tree entry name that could leave its directory.
  static VornError unsafe_tree_entry(std::string_view name);
  // Trees nested deeper than any payload is.
  static VornError tree_too_deep(int limit);

 private:
  VornError(Kind kind, std::string text, std::string detail = {}, std::error_code code = {})
      : std::runtime_error(std::move(text)), kind_(kind), detail_(std::move(detail)), code_(code) {}
  Kind kind_;
  std::string detail_;
  std::error_code code_;
};

// The display form of a path: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The Io variant for a path and an error.
inline VornError io_err(const std::filesystem::path& path, std::error_code cause) { return VornError::io(path, cause); }

}  // namespace vornelith::ruzorivuv::vorn
