#pragma once
// Linux Landlock: which ABI the kernel offers, the rights each ABI knows, the rules of a profile
// and the restriction of the calling process. The kernel is reached through its raw system calls.

#include <cstdint>
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/profile.hpp"

namespace vornelith::sandbox::landlock {

// Rights as the kernel numbers them (fixed by its ABI; older system headers lack the newer ones).
inline constexpr uint64_t kFsExecute = 1ULL << 0;
inline constexpr uint64_t kFsWriteFile = 1ULL << 1;
inline constexpr uint64_t kFsReadFile = 1ULL << 2;
inline constexpr uint64_t kFsReadDir = 1ULL << 3;
inline constexpr uint64_t kFsRemoveDir = 1ULL << 4;
inline constexpr uint64_t kFsRemoveFile = 1ULL << 5;
inline constexpr uint64_t kFsMakeChar = 1ULL << 6;
inline constexpr uint64_t kFsMakeDir = 1ULL << 7;
inline constexpr uint64_t kFsMakeReg = 1ULL << 8;
inline constexpr uint64_t kFsMakeSock = 1ULL << 9;
inline constexpr uint64_t kFsMakeFifo = 1ULL << 10;
inline constexpr uint64_t kFsMakeBlock = 1ULL << 11;
inline constexpr uint64_t kFsMakeSym = 1ULL << 12;
inline constexpr uint64_t kFsRefer = 1ULL << 13;     // ABI 2
inline constexpr uint64_t kFsTruncate = 1ULL << 14;  // ABI 3
inline constexpr uint64_t kFsIoctlDev = 1ULL << 15;  // ABI 5
inline constexpr uint64_t kFsResolveUnix = 1ULL << 16;  // ABI 9: connecting to a pathname UNIX socket
inline constexpr uint64_t kNetBindTcp = 1ULL << 0;     // ABI 4
inline constexpr uint64_t kNetConnectTcp = 1ULL << 1;  // ABI 4
// Scopes (ABI 6): what a confined process may not reach outside its own domain.
inline constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
inline constexpr uint64_t kScopeSignal = 1ULL << 1;

inline constexpr uint64_t kReadExecute = kFsExecute | kFsReadFile | kFsReadDir;  // 13
// What the git directory's rule withholds of full access: making links, FIFOs, sockets and devices,
// and moving or linking anything in from another directory.
inline constexpr uint64_t kEntryWithheld =
    kFsMakeSym | kFsMakeFifo | kFsMakeSock | kFsMakeChar | kFsMakeBlock | kFsRefer;
// What a session's worktree does not get: nothing there a read by path could wait on.
inline constexpr uint64_t kWorktreeWithheld = kFsMakeFifo | kFsMakeChar | kFsMakeBlock;
// The rights a rule on something other than a directory may carry.
inline constexpr uint64_t kFileRights =
    kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev | kFsResolveUnix;

inline constexpr const char* kAbiVersionFile = "/sys/kernel/security/landlock/abi_version";

// The kernel's answer to the version query: the ABI version (> 0), or -errno.
long query_kernel_abi();

// The ABI version: the number in the securityfs file (trimmed, unsigned 32-bit decimal, 0
// included), else the kernel's answer when it is positive, else none.
std::optional<uint32_t> abi_version(const std::string& abi_file = kAbiVersionFile,
                                    const std::function<long()>& query = query_kernel_abi);
// The number the file's text holds, when it is one.
std::optional<uint32_t> parse_abi_text(std::string_view text);

// The rights used for one kernel version. No version (or 0) is ABI 1 without TCP rules. Every
// file-system right the ABI defines is handled, and its scopes are asked for.
struct AbiRights {
  uint32_t abi = 1;
  // Every file-system right of the ABI: what the ruleset handles.
  uint64_t handled = 0;
  // What the full-access rules grant: all handled rights but the connection to pathname sockets,
  // which no rule grants (sockets the agent makes itself stay reachable: they are its domain's).
  uint64_t full_access = 0;
  uint64_t read_execute = kReadExecute;
  // The agent's own configuration files below home: read, write and (from ABI 3) truncate.
  uint64_t config_files = 0;
  // The devices every agent uses (null, random, its terminal): read, write, truncate, ioctl.
  uint64_t device = 0;
  bool tcp = false;
  uint64_t scopes = 0;  // abstract UNIX sockets and signals, from ABI 6
  // Pathname UNIX sockets made outside the sandbox are out of reach (ABI 9).
  bool pathname_sockets() const { return (handled & kFsResolveUnix) != 0; }
  bool operator==(const AbiRights&) const = default;
};
AbiRights rights_for(std::optional<uint32_t> version);

struct PathRule {
  std::string path;  // a relative path is taken from the working directory; a missing one is skipped
  uint64_t access = 0;
  bool operator==(const PathRule&) const = default;
};

// What confines one launch: the handled rights, the path rules in order, and the TCP ports the
// process may connect to and bind (only when TCP rules apply; none at all leaves TCP closed).
struct RulePlan {
  AbiRights rights;
  std::vector<PathRule> paths;
  std::vector<uint16_t> connect_ports;
  std::vector<uint16_t> bind_ports;
  bool operator==(const RulePlan&) const = default;
};

// The system directories every agent may read and execute (each only if it exists).
inline constexpr std::string_view kSystemReadDirs[] = {"/usr", "/bin", "/lib", "/lib64", "/etc", "/sbin", "/run", "/sys"};
// The devices every agent may open besides its pseudo-terminals.
inline constexpr std::string_view kDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom",
                                                "/dev/tty"};

// Where the rules of one launch apply.
struct Surroundings {
  // The launch has its mount namespace: its own /tmp, /dev/shm and pseudo-terminals, the runtime
  // directory hidden. Without it /run is not granted whole but through `run_entries`.
  bool own_mounts = false;
  std::vector<std::string> run_entries;
  // The standard streams that are the agent's terminal, as "/proc/self/fd/<n>": reopening them
  // (/dev/stdout) reaches that terminal and no other.
  std::vector<std::string> terminals;
  // The home's directories opened entry by entry (open_paths' `listed`): listed, nothing more, so
  // that a tool finds the entries it is granted (Maven's `lib/*.jar`, a version manager's versions).
  std::vector<std::string> listed_dirs;
};

// The rules of a profile: its own paths (its git directory without kEntryWithheld; and, for a linked worktree, the repository's shared git
// directory, its objects included: read only), the agent's configuration files, the
// system directories (/run only with own mounts, else `run_entries`), /tmp, /proc, the devices of
// kDevices, /dev/pts (with own mounts only), /dev/ptmx and /dev/shm, the terminals, then reading
// and running of `home_entries` (the toolchain paths `open_paths` leaves open in the home). TCP:
// connecting to the proxy port, then the loopback ports and the inbound
// ports; binding the inbound ports.
RulePlan plan_rules(const LaunchProfile& profile, std::optional<uint32_t> version,
                    const std::vector<std::string>& home_entries, const Surroundings& where = {});

// The rules of the program's own steps that follow a session's worktree or git entry by path
// (checkouts, staging, status): the session's places as plan_rules grants them (the worktree and
// its git directory whole, the shared git directory read only), reading of the tool and allowed
// paths and of the system directories but /run, /dev/null and /dev/urandom. Nothing else: no /tmp,
// no agent settings, no network.
// `also_writable`: directories of the program's own for one step, writable as the git entry is.
RulePlan plan_step_rules(const LaunchProfile& profile, std::optional<uint32_t> version,
                         const std::vector<std::filesystem::path>& also_writable = {});

// The shared git directory of a linked worktree, when `git_dir` (a relative one taken from the
// working directory) is truly that worktree's: canonically "<common>/worktrees/<name>" whose
// "gitdir" file names `worktree`/.git. Anything else (an agent may rewrite its ".git" file to
// point anywhere) gives nothing.
std::optional<std::filesystem::path> linked_worktree_common_dir(const std::filesystem::path& worktree,
                                                                const std::filesystem::path& git_dir);

// Without its own mounts an agent's git cannot be shown a copy in place of the store's own
// `config` (credentials, extra headers): it is given a common directory of its own instead, the
// directory of the profile's `store_config` copy, which holds that copy and links to the parts of
// the store's git directory git reads there (kAgentCommonLinks), and a `HEAD` of its own: a file
// the program writes (git takes no `HEAD` link that does not name refs/..., and the store's own is
// replaced by rename at every checkout of the user's, which a running agent would lose). The
// directory when the profile's worktree is a store's linked worktree and the copy's directory
// holds those links, else nothing.
inline constexpr std::array<std::string_view, 6> kAgentCommonLinks = {"refs", "packed-refs", "hooks",
                                                                     "info", "shallow",     "objects"};
std::optional<std::filesystem::path> agent_common_dir(const LaunchProfile& profile);

// The agent's own git directory of a true linked worktree (store_refs::agent_entry_place of its
// common directory and its entry's name), when the program made it; nothing otherwise. The agent's
// git works there, never in the store's entry, which the user's git reads for the worktree: with
// the mount namespace it is shown at the entry's path; without it the agent is granted it (and the
// entry only to read) and the launcher names it GIT_DIR.
std::optional<std::filesystem::path> agent_entry_dir(const LaunchProfile& profile);

// The store's shared history view (store_refs::shared_objects_view of `common`) holds the history
// itself: its `pack` a directory and no link left in it. Otherwise (a store made before) its links
// lead into the store's own objects, which a sandbox must then read too.
bool shared_view_apart(const std::filesystem::path& common);

// The entries of `home` an agent may read: every entry, listed now, except the `excluded` paths;
// an entry above an excluded path is replaced by its own entries, recursively. A symbolic link
// whose target is, holds or lies in an excluded path (or home itself) is left out. Sorted.
std::vector<std::string> home_read_entries(const std::filesystem::path& home,
                                           const std::vector<std::filesystem::path>& excluded);

// What of the `wanted` paths (absolute ones; a relative one is left out) may be opened: a path
// that is or lies in an excluded one is left out, one that holds an excluded path is replaced by
// its entries around it, recursively, and a symbolic link asked for as for home_read_entries (its
// target neither closed, nor holding a closed path, nor holding `home`). A missing path is left out.
// A directory of `split` (and one above it) is opened entry by entry as one holding a closed
// path is, so that what is made there later is not opened. A link among the entries of a directory
// opened entry by entry is left out: it reaches what the tree's other rules reach, as in a tree
// opened whole. Sorted, each once.
// `listed`, when given, gets each directory opened entry by entry, for a rule that lets it be listed.
std::vector<std::string> open_paths(const std::vector<std::string>& wanted, const std::filesystem::path& home,
                                    const std::vector<std::filesystem::path>& excluded,
                                    const std::vector<std::filesystem::path>& split = {},
                                    std::vector<std::string>* listed = nullptr);

// The rights a rule may keep on a path that is not a directory.
inline constexpr uint64_t rights_for_file(uint64_t access) { return access & kFileRights; }

class LandlockError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Enforcement {
  Enforced,
  NotEnforced,  // the kernel has no Landlock, or it is disabled: nothing was restricted
};

// Sets no-new-privileges and restricts the calling process for good. Throws LandlockError when a
// path that exists cannot be opened or the kernel refuses the ruleset, a rule or the restriction.
Enforcement restrict_self(const RulePlan& plan);

// Runs `job` on a fresh thread restricted by `plan` (restrict_self), which ends with it; waits for
// it and passes on what it throws. The calling thread and every other keep their rights. What
// `job` opens is opened under the rules; it must not take what other threads then use by path
// (database connections, log files, a repository opened elsewhere).
Enforcement run_restricted(const RulePlan& plan, const std::function<void()>& job);

// The same on a thread kept for `owner` (a session) and restricted by `plan` for good, with the
// threads it hands work to (helper_threads::keep_helpers_under_walls): used again by the owner's
// next job only while the plan is the same and each of its paths still leads to the very file or
// directory its rule was bound to (the rules a fresh thread would be given now), else replaced by
// a fresh one; one job at a time (a job of the owner's meanwhile gets a fresh thread, as
// run_restricted runs it). Ended 30 s after its last job; `job` must keep nothing of the thread's
// past its end. Starting a thread and making its rules costs more than a small tree's status.
Enforcement run_restricted_kept(const RulePlan& plan, const std::string& owner, const std::function<void()>& job);

}  // namespace vornelith::sandbox::landlock
