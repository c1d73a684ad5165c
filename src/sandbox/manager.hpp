#pragma once
// The application's side of sandboxing: whether this machine can enforce a sandbox, and turning
// an agent's command line into the launcher's, with the profile in a private temporary file.

#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/profile.hpp"

namespace vornelith::sandbox {

// What this machine offers; serialised {"available":..,"mechanism":..}.
struct SandboxCapability {
  bool available = false;
  std::string mechanism = "none";  // "landlock" or "none"

  static constexpr std::string_view kRecordName = "SandboxCapability";
  static constexpr auto fields() {
    using codec::field;
    return std::make_tuple(field("available", &SandboxCapability::available),
                           field("mechanism", &SandboxCapability::mechanism));
  }
  bool operator==(const SandboxCapability&) const = default;
};

// Landlock from ABI version 1 on, else none. Never fails.
SandboxCapability detect_capability(const std::string& abi_file = landlock::kAbiVersionFile,
                                    const std::function<long()>& query = landlock::query_kernel_abi);

// The launcher's command line for one agent. Owns the profile file: it is deleted when this goes,
// so it must live until the launcher has started (an agent terminal keeps it for its life).
class SandboxWrappedCommand {
 public:
  SandboxWrappedCommand(std::string program, std::vector<std::string> args, std::filesystem::path profile_file);
  ~SandboxWrappedCommand();
  SandboxWrappedCommand(SandboxWrappedCommand&& other) noexcept;
  SandboxWrappedCommand& operator=(SandboxWrappedCommand&& other) noexcept;
  SandboxWrappedCommand(const SandboxWrappedCommand&) = delete;
  SandboxWrappedCommand& operator=(const SandboxWrappedCommand&) = delete;

  const std::string& program() const { return program_; }  // the launcher
  const std::vector<std::string>& args() const { return args_; }
  const std::filesystem::path& profile_file() const { return profile_file_; }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::filesystem::path profile_file_;
};

// One per application (held by AppState). The capability is detected when it is made and on
// refresh(); the lock is held only to copy or replace it.
class SandboxManager {
 public:
  struct Options {
    std::function<SandboxCapability()> detect;          // empty: detect_capability()
    std::optional<std::filesystem::path> launcher_dir;  // empty: the running program's directory
  };

  SandboxManager();
  explicit SandboxManager(Options options);

  SandboxCapability capability() const;
  void refresh();

  // Writes the profile to a new 0600 file in the temporary directory and returns the launcher's
  // command line: "--profile", the file, "--", `command`, then `args`. Every failure is an
  // internal Error, and leaves no file behind.
  SandboxWrappedCommand wrap_command(const std::string& command, const std::vector<std::string>& args,
                                     const SandboxProfile& profile) const;

 private:
  std::optional<std::filesystem::path> launcher_path() const;

  Options options_;
  mutable std::shared_mutex mutex_;
  SandboxCapability capability_;
};

}  // namespace vornelith::sandbox
