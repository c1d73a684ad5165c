#pragma once
// The application's side of sandboxing: whether this machine can enforce a sandbox, and turning
// an agent's command line into the launcher's, with the profile in a private temporary file.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/launcher.hpp"
#include "sandbox/launcher_setup.hpp"
#include "sandbox/namespaces.hpp"
#include "sandbox/profile.hpp"

namespace vornelith::sandbox {

// What this machine offers; serialised {"available":..,"mechanism":..,"landlock_abi":..,
// "file_rules":..,"tcp_rules":..,"namespaces":..,"unconfined":[..]}. The fields after the second
// say what a sandboxed agent is really held to: `namespaces` whether the system lets the launcher
// make its user, mount, network and PID namespaces, and `unconfined` the parts neither Landlock
// nor the namespaces close ("tcp": a program that ignores the proxy variables reaches any address;
// "udp": any address; "abstract_unix_sockets"; "pathname_unix_sockets": the session bus, the
// display servers' and this program's own sockets, below ABI 9 with the namespaces those outside
// the directories they hide; "signals": processes outside the sandbox; "processes": the other
// processes' entries under /proc; "tmp": the /tmp and /dev/shm shared with every program;
// "git_links": the worktree's ".git" file
// and its git directory's "commondir" and "gitdir"; the shared git directory is granted by the
// parts its git reads, its configuration only as the copy without credentials). Without the namespaces, `namespaces_cause`
// says why (ns::kCauseNoUserNamespaces, kCauseAppArmor, kCauseRestricted) and `namespaces_detail`
// in words, with how to allow them where AppArmor holds them back; both null otherwise.
struct SandboxCapability {
  bool available = false;
  std::string mechanism = "none";  // "landlock" or "none"
  std::optional<uint32_t> landlock_abi;  // the kernel's ABI version; none without Landlock
  bool file_rules = false;               // the launcher confines file access
  bool tcp_rules = false;                // the launcher confines TCP connects and binds
  bool namespaces = false;               // the launcher can make the sandbox's namespaces
  std::vector<std::string> unconfined;   // the parts left open, in a fixed order
  std::optional<std::string> namespaces_cause;
  std::optional<std::string> namespaces_detail;

  static constexpr std::string_view kRecordName = "SandboxCapability";
  static constexpr auto fields() {
    using codec::field;
    using T = SandboxCapability;
    return codec::field_list(field("available", &T::available), field("mechanism", &T::mechanism),
                           field("landlock_abi", &T::landlock_abi), field("file_rules", &T::file_rules),
                           field("tcp_rules", &T::tcp_rules), field("namespaces", &T::namespaces),
                           field("unconfined", &T::unconfined), field("namespaces_cause", &T::namespaces_cause),
                           field("namespaces_detail", &T::namespaces_detail));
  }
  bool operator==(const SandboxCapability&) const = default;
};

// What a kernel of this Landlock ABI version offers (none or 0: no Landlock), with or without the
// namespaces; TCP rules from ABI 4.
SandboxCapability capability_for_abi(std::optional<uint32_t> version, bool namespaces = true);

// The capability of the running kernel's Landlock ABI and of its user namespaces. Never fails.
SandboxCapability detect_capability(const std::string& abi_file = landlock::kAbiVersionFile,
                                    const std::function<long()>& query = landlock::query_kernel_abi,
                                    const std::function<bool()>& namespaces = ns::user_namespaces_available);

// What "git_links" left open means for the user's own git: the status (`unconfined_notes`), the
// log's warning at each sandboxed start and the README say it.
inline constexpr std::string_view kGitLinksNote =
    "the agent can rewrite its worktree's .git file, so git run in that worktree from any shell but the session's "
    "shell terminal follows what it wrote there (a git directory of its choosing, with a configuration, hooks, a "
    "file monitor of its choosing, run as the user) until the program writes the file back, which it does as soon "
    "as it changes and at every start; the worktree's git entry (its index, HEAD, config.worktree, commondir and "
    "gitdir) is the program's alone, the agent's git working in a git directory of its own; the session's shell "
    "terminal names the session's places to git (GIT_DIR, GIT_COMMON_DIR, GIT_WORK_TREE) from the program's record: "
    "it is the place for the user's own git in that worktree";

// How a user lets the launcher make its namespaces where AppArmor holds them back.
inline constexpr std::string_view kAppArmorAdvice =
    "To allow them, run the sandbox launcher's set-up (shown by get_sandbox_launcher_setup, run by "
    "run_sandbox_launcher_setup), which asks for an administrator's password to install a root-owned copy of the "
    "launcher and an AppArmor profile that allows that copy user namespaces, or set "
    "kernel.apparmor_restrict_unprivileged_userns=0";

// The capability a launcher's probe reports (launcher::ProbeReport), the cause of missing
// namespaces named and, for AppArmor, how to allow them.
SandboxCapability capability_from_report(const launcher::ProbeReport& report);

// Starts `launcher --probe` and reads its report; nothing when it cannot be started, fails, or
// says nothing readable within 10 s. Never fails.
std::optional<launcher::ProbeReport> probe_launcher(const std::filesystem::path& launcher);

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
// refresh(), by the launcher it will start (its probe), else, without a launcher that answers,
// in this process; the lock is held only to copy or replace it.
class SandboxManager {
 public:
  struct Options {
    std::function<SandboxCapability()> detect;          // empty: the launcher's probe, else detect_capability()
    std::optional<std::filesystem::path> launcher_dir;  // empty: the running program's directory
  };
  // Where profiles are written, in the data directory: a 0700 directory that no agent can reach
  // (the launcher closes our data directory to them), so none can swap a profile before the
  // launcher reads it.
  static constexpr const char* kProfileDirName = "sandbox-profiles";

  SandboxManager();
  // `setup`: where the privileged set-up installs its copy of the launcher; that copy is the one
  // started, and probed, while it is usable (setup::installed_copy_usable).
  explicit SandboxManager(Options options, setup::SetupPaths setup = {});

  SandboxCapability capability() const;
  void refresh();

  // The launcher beside the running program (the one the set-up copies), and the set-up's places.
  std::optional<std::filesystem::path> bundled_launcher() const;
  const setup::SetupPaths& setup_paths() const { return setup_; }
  // The launcher started for a sandboxed agent: the installed copy while it is usable, else the
  // bundled one.
  std::optional<std::filesystem::path> launcher_path() const;

  // Writes the profile to a new 0600 file in the profile directory and returns the launcher's
  // command line: "--parent" and this process's id, "--record" and the data directory's
  // launcher_record::kDirName, "--profile", the file, "--", `command`, then `args`. Every failure is an internal Error, and leaves no file behind. It logs a warning naming the parts a sandboxed
  // agent is not confined in (and, without TCP rules, that its network is held by proxy settings
  // only).
  SandboxWrappedCommand wrap_command(const std::string& command, const std::vector<std::string>& args,
                                     const SandboxProfile& profile) const;

 private:
  SandboxCapability detect() const;

  Options options_;
  setup::SetupPaths setup_;
  mutable std::shared_mutex mutex_;
  SandboxCapability capability_;
};

}  // namespace vornelith::sandbox
